// The error codes that authentication and registration leave in the thread's last-error
// value, with a name and a one-line meaning for each (for tools and logs of the host; the
// library itself prints nothing).
#pragma once

#include <cstdint>

namespace vtapa {

// Authentication (KTApaAuthenticate2).
inline constexpr std::uint32_t kAuthNoDataFolder = 0xC00201F5;
inline constexpr std::uint32_t kAuthConnectRegistered = 0xC00201F7;
inline constexpr std::uint32_t kAuthSendRequest = 0xC00201F8;
inline constexpr std::uint32_t kAuthNoReply = 0xC00201F9;
inline constexpr std::uint32_t kAuthBadReply = 0xC00201FA;
inline constexpr std::uint32_t kAuthSessionKeySetup = 0xC00201FB;
inline constexpr std::uint32_t kAuthNoWorkArea = 0xC00201FC;
inline constexpr std::uint32_t kAuthSealConfirmation = 0xC00201FD;
inline constexpr std::uint32_t kAuthSendConfirmation = 0xC00201FE;
inline constexpr std::uint32_t kAuthNoFinalReply = 0xC00201FF;
inline constexpr std::uint32_t kAuthShortFinalReply = 0xC0020200;
inline constexpr std::uint32_t kAuthReplyKeySetup = 0xC0020201;
inline constexpr std::uint32_t kAuthBadSecret = 0xC0020202;
inline constexpr std::uint32_t kAuthConnect = 0xC0020203;

// Registration (KTApaRegister2).
inline constexpr std::uint32_t kRegNoDataFolder = 0xC0020259;
inline constexpr std::uint32_t kRegBadPublicBlob = 0xC002025A;
inline constexpr std::uint32_t kRegNoSocket = 0xC002025B;
inline constexpr std::uint32_t kRegEmptyRequest = 0xC002025E;
inline constexpr std::uint32_t kRegConnect = 0xC002025F;
inline constexpr std::uint32_t kRegSendRequest = 0xC0020260;
inline constexpr std::uint32_t kRegNoReply = 0xC0020261;
inline constexpr std::uint32_t kRegBadReply = 0xC0020262;
inline constexpr std::uint32_t kRegReplyKeySetup = 0xC0020263;
inline constexpr std::uint32_t kRegEncryptSecret = 0xC0020264;
inline constexpr std::uint32_t kRegSealSecret = 0xC0020265;
inline constexpr std::uint32_t kRegEncodeSecret = 0xC0020266;
inline constexpr std::uint32_t kRegSessionKeySetup = 0xC0020267;
inline constexpr std::uint32_t kRegSendSubmission = 0xC0020268;
inline constexpr std::uint32_t kRegNoFinalReply = 0xC0020269;
inline constexpr std::uint32_t kRegFinalHeader = 0xC002026A;
inline constexpr std::uint32_t kRegNotSuccess = 0xC002026B;
inline constexpr std::uint32_t kRegListPathMemory = 0xC002026C;
inline constexpr std::uint32_t kRegListOpen = 0xC002026D;
inline constexpr std::uint32_t kRegFirstArea = 0xC002026E;
inline constexpr std::uint32_t kRegSecondArea = 0xC002026F;
inline constexpr std::uint32_t kRegListRead = 0xC0020270;
inline constexpr std::uint32_t kRegListUnseal = 0xC0020271;
inline constexpr std::uint32_t kRegListSeal = 0xC0020272;
inline constexpr std::uint32_t kRegWritePathMemory = 0xC0020273;
inline constexpr std::uint32_t kRegListCreate = 0xC0020274;
inline constexpr std::uint32_t kRegListWrite = 0xC0020275;
inline constexpr std::uint32_t kRegListClose = 0xC0020276;
inline constexpr std::uint32_t kRegNotListed = 0xC0020277;

struct ExchangeCode {
    std::uint32_t code;
    const char* name;     // "AUTH_NO_REPLY"
    const char* meaning;  // "no reply to the request"
};

// The entry of code, or null for a code that neither exchange sets.
const ExchangeCode* find_exchange_code(std::uint32_t code);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The wire format of the site-authentication exchanges, for both ends: the frame around
// every message, the 64-byte header at the start of a body, the keywords, and the writer and
// reader of each message. messages.cpp draws the layout; the fixed texts are typed there
// only. Masking, sealing and encryption of whole bodies are the exchanges' business: the
// writers here lay out plain bodies and the readers take plain bodies apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"

namespace vtapa {

inline constexpr std::uint16_t kAuthenticationPort = 7033;
inline constexpr std::uint16_t kRegistrationPort = 7034;

inline constexpr std::size_t kFramePrefixSize = 8;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kSessionKeyLength = 56;
inline constexpr std::size_t kClientIdLength = 38;
// The identifier in message 1 of a client that holds no site record for the site.
inline constexpr std::string_view kNoClientId = "{00000000-0000-0000-0000-000000000000}";

// ---- frame ----

// A frame prefix declaring total, whatever the body that follows (tests send false ones).
std::array<std::uint8_t, kFramePrefixSize> frame_prefix(std::uint32_t total);
// Writes the frame prefix of a body of body_length bytes into the first 8 bytes of frame;
// false when they are not there or the total does not fit its field.
bool write_frame_prefix(std::span<std::uint8_t> frame, std::size_t body_length);
// The total length a frame prefix at the start of bytes declares (the prefix counted);
// nullopt when bytes are fewer than 8 or do not start with the frame magic.
std::optional<std::uint32_t> frame_total(std::span<const std::uint8_t> bytes);
// body in a frame.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body);
// The body of a reply that receive_frame left in buffer with result (above 0): after the
// frame prefix when the reply is framed; the received bytes themselves when it is not.
std::span<std::uint8_t> reply_body(std::span<std::uint8_t> buffer, int result);

// ---- header ----

inline constexpr std::uint32_t kAuthenticationService = 1;
inline constexpr std::uint32_t kRegistrationService = 2;
inline constexpr std::uint32_t kNoticeService = 4;
// The third field every message is written with; nobody checks it on receipt.
inline constexpr std::uint32_t kThirdField = 4;
// The limit a client checks a reply's fourth field against; a server checks none.
inline constexpr std::uint32_t kFourthLimit = 4;
inline constexpr std::uint32_t kAnyFourth = UINT32_MAX;

struct MessageType {
    std::uint32_t service;
    std::uint32_t kind;
};
inline constexpr MessageType kAuthenticationRequest{kAuthenticationService, 1};
inline constexpr MessageType kAuthenticationSessionKey{kAuthenticationService, 2};
inline constexpr MessageType kAuthenticationConfirmation{kAuthenticationService, 3};
inline constexpr MessageType kAuthenticationAnswer{kAuthenticationService, 4};
inline constexpr MessageType kMaintenanceNotice{kNoticeService, 2};
inline constexpr MessageType kRegistrationRequest{kRegistrationService, 1};
inline constexpr MessageType kRegistrationIssue{kRegistrationService, 2};
inline constexpr MessageType kRegistrationSubmission{kRegistrationService, 5};
inline constexpr MessageType kRegistrationResult{kRegistrationService, 6};

// Zero-fills the header and writes the magic, service, kind, third and fourth field.
void build_header(std::span<std::uint8_t, kHeaderSize> header, std::uint32_t service,
                  std::uint32_t kind, std::uint32_t third, std::uint32_t fourth);

enum class HeaderCheck {
    kOther,      // shorter than a header, or another magic, service or kind
    kFits,       // the fourth field is within the limit
    kOverLimit,  // the message's header, but its fourth field is above the limit
};
HeaderCheck check_header(std::span<const std::uint8_t> body, std::uint32_t service,
                         std::uint32_t kind, std::uint32_t limit);
HeaderCheck check_header(std::span<const std::uint8_t> body, MessageType type, std::uint32_t limit);

// What a reader makes of a body: the message, or why the bytes are not one (for a log).
template <class T>
struct Parsed {
    std::optional<T> message;
    const char* refusal = nullptr;
};

// ---- authentication ----

// 1, client: the header, "<client id> <URL>" and a zero byte (the client masks it whole).
void write_authentication_request(ByteWriter& w, std::string_view client_id, std::string_view url);
struct AuthenticationRequest {
    std::string_view client_id;  // up to the first blank of the text
    std::string_view url;        // the rest, up to the first zero byte
};
Parsed<AuthenticationRequest> read_authentication_request(std::span<const std::uint8_t> body);

// 2, server: a bare keyword, the maintenance notice, or (sealed to the client's key) the
// header and the session key.
enum class Keyword { kClientUnsupported, kEnabled, kNoRecord };
std::span<const std::uint8_t> keyword_bytes(Keyword keyword);
// The notice: its header with fourth as the fourth field, the notice keyword and a zero byte.
void write_maintenance_notice(ByteWriter& w, std::uint32_t fourth);
inline constexpr std::size_t kSessionKeyMessageSize = kHeaderSize + kSessionKeyLength;  // 120
void write_session_key_message(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                               std::span<const std::uint8_t, kSessionKeyLength> session_key);

enum class FirstReply { kClientUnsupported, kEnabled, kNoRecord, kMaintenance, kSealed };
// Which of the answers the reply is, in the order a client tests them; anything that is no
// keyword or notice may be the sealed session key.
FirstReply classify_first_reply(std::span<const std::uint8_t> reply);
// The session key of an opened reply (at least 120 bytes, header within the limit or above
// it); nullopt when the reply is not that.
std::optional<std::span<const std::uint8_t>> read_session_key_message(
    std::span<const std::uint8_t> opened);

// 3, client (sealed to the site's key): the header, the session key echoed and " <URL>".
void write_authentication_confirmation(ByteWriter& w, std::span<const std::uint8_t> session_key,
                                       std::string_view url);
// The echoed session key of an opened confirmation.
Parsed<std::span<const std::uint8_t>> read_authentication_confirmation(
    std::span<const std::uint8_t> opened);

// 4, server (under the session key): the header, the status digit, a separator, and the
// answer: "null", "badpassword", or the secret under the reply key.
enum class Answer { kSecret, kNull, kBadPassword };
void write_authentication_answer(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                                 char status, Answer answer,
                                 std::span<const std::uint8_t> encrypted_secret = {});
inline constexpr std::size_t kAnswerMinSize = kHeaderSize + 4;  // 68
struct AuthenticationAnswer {
    bool status_one = false;  // the status is the first character's digit, and it is 1
    Answer answer = Answer::kSecret;
    std::span<std::uint8_t> encrypted_secret;  // the payload from offset 2, to decrypt in place
};
// The answer in a decrypted reply; nullopt when it is shorter than 68 bytes. The header is
// not examined.
std::optional<AuthenticationAnswer> read_authentication_answer(std::span<std::uint8_t> plain);

// ---- registration ----

// 1, client: the header and the public key blob as stored (the client masks it whole).
void write_registration_request(ByteWriter& w, std::span<const std::uint8_t> public_blob);
// The blob of an unmasked request, possibly empty.
Parsed<std::span<const std::uint8_t>> read_registration_request(std::span<const std::uint8_t> body);

// 2, server (sealed to the client's key): header, client id 38, separator, session key 56.
inline constexpr std::size_t kRegistrationIssueSize =
    kHeaderSize + kClientIdLength + 1 + kSessionKeyLength;  // 159
void write_registration_issue(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                              std::string_view client_id,
                              std::span<const std::uint8_t, kSessionKeyLength> session_key);
// An opened issue of at least 120 bytes whose header fits the limit: client_id gets the
// identifier up to its first zero byte, session_key the key. Bytes an issue shorter than
// 159 lacks read as zeros. False, outputs untouched, when it is not that.
bool read_registration_issue(std::span<const std::uint8_t> opened, std::string& client_id,
                             std::span<std::uint8_t, kSessionKeyLength> session_key);

// 3, client (under the session key): header, "<client id> " and the Base64 text of the
// sealed secret, without a zero byte.
void write_registration_submission(ByteWriter& w, std::string_view client_id,
                                   std::span<const std::uint8_t> sealed_secret);
// The Base64 text of a decrypted submission that names client_id (up to a zero byte).
Parsed<std::string_view> read_registration_submission(std::span<const std::uint8_t> plain,
                                                      std::string_view client_id);

// 4, server (under the session key): the header and the success word, or text in its place.
void write_registration_result(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                               std::optional<std::string_view> text = std::nullopt);
enum class RegistrationResult { kSuccess, kOtherHeader, kNotSuccess };
RegistrationResult read_registration_result(std::span<const std::uint8_t> plain);

}  // namespace vtapa

/*
 * Turns an error code of the authentication or registration exchange into a fixed name and a short
 * English meaning. The data is one constant table; the single lookup walks it from the top and
 * hands out a pointer to the matching row. Nothing here sets or reads the thread's last-error
 * value: the caller passes in the code it has. The table is never written, so lookups need no
 * set-up call and may run on several threads at once.
 */
#include "wapa/exchange_codes.h"

#include <iterator>

namespace vtapa {
namespace {

// Holds a row for each code constant of the header, in ascending order, authentication first. No
// compile-time check ties the two together: a constant added to the header without a row here
// makes the lookup return null for it. The numbers have gaps, for example 0xC00201F6 and
// 0xC002025C, so a row's position cannot be worked out from its code alone. Some meanings serve
// both exchanges, such as the one for the missing data folder, so the code or the name must tell
// which exchange failed.
constexpr ExchangeCode kCodes[] = {
    {kAuthNoDataFolder, "AUTH_NO_DATA_FOLDER", "the application-data folder cannot be found"},
    {kAuthConnectRegistered, "AUTH_CONNECT_REGISTERED",
     "the site's server cannot be reached, although this client is registered at the site"},
    {kAuthSendRequest, "AUTH_SEND_REQUEST", "the request could not be sent"},
    {kAuthNoReply, "AUTH_NO_REPLY", "the server did not answer the request"},
    {kAuthBadReply, "AUTH_BAD_REPLY",
     "the server's answer is neither a keyword nor a session key sealed to this client"},
    {kAuthSessionKeySetup, "AUTH_SESSION_KEY_SETUP", "the session key could not be set up"},
    {kAuthNoWorkArea, "AUTH_NO_WORK_AREA", "no memory for the work area"},
    {kAuthSealConfirmation, "AUTH_SEAL_CONFIRMATION",
     "the confirmation could not be sealed to the server's key (no usable key in the "
     "directory, or the URL is too long)"},
    {kAuthSendConfirmation, "AUTH_SEND_CONFIRMATION", "the confirmation could not be sent"},
    {kAuthNoFinalReply, "AUTH_NO_FINAL_REPLY", "the server did not answer the confirmation"},
    {kAuthShortFinalReply, "AUTH_SHORT_FINAL_REPLY",
     "the server's last answer does not decrypt to a header and a payload"},
    {kAuthReplyKeySetup, "AUTH_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {kAuthBadSecret, "AUTH_BAD_SECRET", "the secret the server gave back does not decrypt"},
    {kAuthConnect, "AUTH_CONNECT", "the site's server cannot be reached"},

    {kRegNoDataFolder, "REG_NO_DATA_FOLDER", "the application-data folder cannot be found"},
    {kRegBadPublicBlob, "REG_BAD_PUBLIC_BLOB", "this client's public key file does not decode"},
    {kRegNoSocket, "REG_NO_SOCKET", "no socket could be created"},
    {kRegEmptyRequest, "REG_EMPTY_REQUEST", "the request would be empty"},
    {kRegConnect, "REG_CONNECT", "the site's server cannot be reached"},
    {kRegSendRequest, "REG_SEND_REQUEST", "the request could not be sent"},
    {kRegNoReply, "REG_NO_REPLY", "the server did not answer the request"},
    {kRegBadReply, "REG_BAD_REPLY",
     "the server's answer is not an identifier and session key sealed to this client"},
    {kRegReplyKeySetup, "REG_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {kRegEncryptSecret, "REG_ENCRYPT_SECRET", "the shared secret could not be encrypted"},
    {kRegSealSecret, "REG_SEAL_SECRET",
     "the shared secret could not be sealed to the server's key"},
    {kRegEncodeSecret, "REG_ENCODE_SECRET", "the sealed secret could not be encoded"},
    {kRegSessionKeySetup, "REG_SESSION_KEY_SETUP", "the session key could not be set up"},
    {kRegSendSubmission, "REG_SEND_SUBMISSION", "the shared secret could not be sent"},
    {kRegNoFinalReply, "REG_NO_FINAL_REPLY", "the server did not answer the shared secret"},
    {kRegFinalHeader, "REG_FINAL_HEADER", "the server's last answer is of the wrong kind"},
    {kRegNotSuccess, "REG_NOT_SUCCESS", "the server did not confirm the registration"},
    {kRegListPathMemory, "REG_LIST_PATH_MEMORY", "no memory for the path of the site list"},
    {kRegListOpen, "REG_LIST_OPEN", "the site list does not exist or cannot be opened"},
    {kRegFirstArea, "REG_FIRST_AREA", "no memory for the first work area"},
    {kRegSecondArea, "REG_SECOND_AREA", "no memory for the second work area"},
    {kRegListRead, "REG_LIST_READ", "nothing could be read from the site list"},
    {kRegListUnseal, "REG_LIST_UNSEAL", "the site list does not open with this client's key"},
    {kRegListSeal, "REG_LIST_SEAL", "the new site list could not be sealed"},
    {kRegWritePathMemory, "REG_WRITE_PATH_MEMORY",
     "no memory for the path when writing the site list"},
    {kRegListCreate, "REG_LIST_CREATE", "the new site list could not be written"},
    {kRegListWrite, "REG_LIST_WRITE", "the site list could not be written completely"},
    {kRegListClose, "REG_LIST_CLOSE", "closing the written site list failed"},
    {kRegNotListed, "REG_NOT_LISTED", "the site is in no directory file"},
};

}  // namespace

// The result points into the static table, so it stays valid for the whole run and must not be
// freed. The code 0xC00201F9, for example, passes three rows and returns the fourth,
// AUTH_NO_REPLY.
const ExchangeCode* find_exchange_code(std::uint32_t code) {
    for (const ExchangeCode& c : kCodes)
        if (c.code == code) return &c;
    // Reached for 0 and for numbers in the gaps, so callers must test the pointer before reading
    // name or meaning.
    return nullptr;
}

}  // namespace vtapa

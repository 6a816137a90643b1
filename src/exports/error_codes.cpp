#include "exports/error_codes.h"

#include "vtapa/codes.h"

namespace vtapa {
namespace {

constexpr ErrorCode kCodes[] = {
    {VTAPA_UPDATE_PATH_BUFFER, "UPDATE_PATH_BUFFER", "no memory for the path buffer"},
    {VTAPA_UPDATE_STAGING_BUFFER, "UPDATE_STAGING_BUFFER", "no memory for the staging path buffer"},
    {VTAPA_UPDATE_NO_DATA_FOLDER, "UPDATE_NO_DATA_FOLDER", "the application-data folder cannot be found"},
    {VTAPA_AUTH_NO_DATA_FOLDER, "AUTH_NO_DATA_FOLDER", "the application-data folder cannot be found"},
    {VTAPA_AUTH_CONNECT_REGISTERED, "AUTH_CONNECT_REGISTERED", "the site's server cannot be reached, although this client is registered at the site"},
    {VTAPA_AUTH_SEND_REQUEST, "AUTH_SEND_REQUEST", "the request could not be sent"},
    {VTAPA_AUTH_NO_REPLY, "AUTH_NO_REPLY", "the server did not answer the request"},
    {VTAPA_AUTH_BAD_REPLY, "AUTH_BAD_REPLY", "the server's answer is neither a keyword nor a session key sealed to this client"},
    {VTAPA_AUTH_SESSION_KEY_SETUP, "AUTH_SESSION_KEY_SETUP", "the session key could not be set up"},
    {VTAPA_AUTH_NO_WORK_AREA, "AUTH_NO_WORK_AREA", "no memory for the work area"},
    {VTAPA_AUTH_SEAL_CONFIRMATION, "AUTH_SEAL_CONFIRMATION", "the confirmation could not be sealed to the server's key (no usable key in the "
     "directory, or the URL is too long)"},
    {VTAPA_AUTH_SEND_CONFIRMATION, "AUTH_SEND_CONFIRMATION", "the confirmation could not be sent"},
    {VTAPA_AUTH_NO_FINAL_REPLY, "AUTH_NO_FINAL_REPLY", "the server did not answer the confirmation"},
    {VTAPA_AUTH_SHORT_FINAL_REPLY, "AUTH_SHORT_FINAL_REPLY", "the server's last answer does not decrypt to a header and a payload"},
    {VTAPA_AUTH_REPLY_KEY_SETUP, "AUTH_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {VTAPA_AUTH_BAD_SECRET, "AUTH_BAD_SECRET", "the secret the server gave back does not decrypt"},
    {VTAPA_AUTH_CONNECT, "AUTH_CONNECT", "the site's server cannot be reached"},
    {VTAPA_REG_NO_DATA_FOLDER, "REG_NO_DATA_FOLDER", "the application-data folder cannot be found"},
    {VTAPA_REG_BAD_PUBLIC_BLOB, "REG_BAD_PUBLIC_BLOB", "this client's public key file does not decode"},
    {VTAPA_REG_NO_SOCKET, "REG_NO_SOCKET", "no socket could be created"},
    {VTAPA_REG_EMPTY_REQUEST, "REG_EMPTY_REQUEST", "the request would be empty"},
    {VTAPA_REG_CONNECT, "REG_CONNECT", "the site's server cannot be reached"},
    {VTAPA_REG_SEND_REQUEST, "REG_SEND_REQUEST", "the request could not be sent"},
    {VTAPA_REG_NO_REPLY, "REG_NO_REPLY", "the server did not answer the request"},
    {VTAPA_REG_BAD_REPLY, "REG_BAD_REPLY", "the server's answer is not an identifier and session key sealed to this client"},
    {VTAPA_REG_REPLY_KEY_SETUP, "REG_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {VTAPA_REG_ENCRYPT_SECRET, "REG_ENCRYPT_SECRET", "the shared secret could not be encrypted"},
    {VTAPA_REG_SEAL_SECRET, "REG_SEAL_SECRET", "the shared secret could not be sealed to the server's key"},
    {VTAPA_REG_ENCODE_SECRET, "REG_ENCODE_SECRET", "the sealed secret could not be encoded"},
    {VTAPA_REG_SESSION_KEY_SETUP, "REG_SESSION_KEY_SETUP", "the session key could not be set up"},
    {VTAPA_REG_SEND_SUBMISSION, "REG_SEND_SUBMISSION", "the shared secret could not be sent"},
    {VTAPA_REG_NO_FINAL_REPLY, "REG_NO_FINAL_REPLY", "the server did not answer the shared secret"},
    {VTAPA_REG_FINAL_HEADER, "REG_FINAL_HEADER", "the server's last answer is of the wrong kind"},
    {VTAPA_REG_NOT_SUCCESS, "REG_NOT_SUCCESS", "the server did not confirm the registration"},
    {VTAPA_REG_LIST_PATH_MEMORY, "REG_LIST_PATH_MEMORY", "no memory for the path of the site list"},
    {VTAPA_REG_LIST_OPEN, "REG_LIST_OPEN", "the site list does not exist or cannot be opened"},
    {VTAPA_REG_FIRST_AREA, "REG_FIRST_AREA", "no memory for the first work area"},
    {VTAPA_REG_SECOND_AREA, "REG_SECOND_AREA", "no memory for the second work area"},
    {VTAPA_REG_LIST_READ, "REG_LIST_READ", "nothing could be read from the site list"},
    {VTAPA_REG_LIST_UNSEAL, "REG_LIST_UNSEAL", "the site list does not open with this client's key"},
    {VTAPA_REG_LIST_SEAL, "REG_LIST_SEAL", "the new site list could not be sealed"},
    {VTAPA_REG_WRITE_PATH_MEMORY, "REG_WRITE_PATH_MEMORY", "no memory for the path when writing the site list"},
    {VTAPA_REG_LIST_CREATE, "REG_LIST_CREATE", "the new site list could not be written"},
    {VTAPA_REG_LIST_WRITE, "REG_LIST_WRITE", "the site list could not be written completely"},
    {VTAPA_REG_LIST_CLOSE, "REG_LIST_CLOSE", "closing the written site list failed"},
    {VTAPA_REG_NOT_LISTED, "REG_NOT_LISTED", "the site is in no directory file"},
    {VTAPA_GENERATE_NO_SCRATCH_AREA, "GENERATE_NO_SCRATCH_AREA", "no memory for the working area"},
};

}  // namespace

const ErrorCode* find_error_code(std::uint32_t code) {
    for (const ErrorCode& c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "exports/error_codes.h"

#include "vtapa/codes.h"

namespace vtapa {
namespace {

// Once the site's server is reached, every failure to answer or to prove the secret says "it
// has not proven it is the site's server", the words a host shows for an impostor: a
// server at the site's address without the site's key. The site's own server, failing,
// fails the same way, so the meanings say "may be".
constexpr ErrorCode kCodes[] = {
    // KTApaUpdate
    {VTAPA_UPDATE_PATH_BUFFER, "UPDATE_PATH_BUFFER", "no memory for the path buffer"},
    {VTAPA_UPDATE_STAGING_BUFFER, "UPDATE_STAGING_BUFFER", "no memory for the staging path buffer"},
    {VTAPA_UPDATE_NO_DATA_FOLDER, "UPDATE_NO_DATA_FOLDER",
     "the data folder cannot be found or created"},

    // KTApaAuthenticate2
    {VTAPA_AUTH_NO_DATA_FOLDER, "AUTH_NO_DATA_FOLDER", "the data folder cannot be found"},
    {VTAPA_AUTH_CONNECT_REGISTERED, "AUTH_CONNECT_REGISTERED",
     "the site's server cannot be reached on port 7033, although this client is registered "
     "at the site"},
    {VTAPA_AUTH_SEND_REQUEST, "AUTH_SEND_REQUEST",
     "the connection to the site's server broke before the request was sent"},
    {VTAPA_AUTH_NO_REPLY, "AUTH_NO_REPLY",
     "the server at the site's address took the request but gave no answer: it has not "
     "proven it is the site's server (it may be an impostor, or the site's server is failing)"},
    {VTAPA_AUTH_BAD_REPLY, "AUTH_BAD_REPLY",
     "the server at the site's address answered without a session key sealed to this client: "
     "it has not proven it is the site's server (it may be an impostor, or the site no longer "
     "knows this client)"},
    {VTAPA_AUTH_SESSION_KEY_SETUP, "AUTH_SESSION_KEY_SETUP",
     "the session key from the server could not be set up"},
    {VTAPA_AUTH_NO_WORK_AREA, "AUTH_NO_WORK_AREA", "no memory for the work area"},
    {VTAPA_AUTH_SEAL_CONFIRMATION, "AUTH_SEAL_CONFIRMATION",
     "the confirmation could not be sealed to the site's key (no usable key in the "
     "directory, or the URL is too long)"},
    {VTAPA_AUTH_SEND_CONFIRMATION, "AUTH_SEND_CONFIRMATION",
     "the connection to the site's server broke before the confirmation was sent"},
    {VTAPA_AUTH_NO_FINAL_REPLY, "AUTH_NO_FINAL_REPLY",
     "the server at the site's address gave no answer to the confirmation sealed to the "
     "site's key, which only the site's server can open: it has not proven it is the site's "
     "server (it may be an impostor, or the site's server is failing)"},
    {VTAPA_AUTH_SHORT_FINAL_REPLY, "AUTH_SHORT_FINAL_REPLY",
     "the server's last answer does not decrypt to a header and a payload: it has not proven "
     "it is the site's server (it may be an impostor, or the site's server is failing)"},
    {VTAPA_AUTH_REPLY_KEY_SETUP, "AUTH_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {VTAPA_AUTH_BAD_SECRET, "AUTH_BAD_SECRET",
     "the secret the server gave back does not decrypt with the reply key, a wrong proof: it "
     "has not proven it is the site's server (it may be an impostor, or this client's "
     "\"sudatprk.ktd\" is missing or differs from the site's)"},
    {VTAPA_AUTH_CONNECT, "AUTH_CONNECT", "the site's server cannot be reached on port 7033"},

    // KTApaRegister2
    {VTAPA_REG_NO_DATA_FOLDER, "REG_NO_DATA_FOLDER", "the data folder cannot be found"},
    {VTAPA_REG_BAD_PUBLIC_BLOB, "REG_BAD_PUBLIC_BLOB",
     "this client's public key file \"edatpuk.ktd\" does not decode"},
    {VTAPA_REG_NO_SOCKET, "REG_NO_SOCKET", "no socket could be created"},
    {VTAPA_REG_EMPTY_REQUEST, "REG_EMPTY_REQUEST", "the request would be empty"},
    {VTAPA_REG_CONNECT, "REG_CONNECT", "the site's server cannot be reached on port 7034"},
    {VTAPA_REG_SEND_REQUEST, "REG_SEND_REQUEST",
     "the connection to the site's server broke before the request was sent"},
    {VTAPA_REG_NO_REPLY, "REG_NO_REPLY", "the site's server did not answer the request"},
    {VTAPA_REG_BAD_REPLY, "REG_BAD_REPLY",
     "the server's answer is not an identifier and session key sealed to this client"},
    {VTAPA_REG_REPLY_KEY_SETUP, "REG_REPLY_KEY_SETUP", "the reply key could not be set up"},
    {VTAPA_REG_ENCRYPT_SECRET, "REG_ENCRYPT_SECRET", "the shared secret could not be encrypted"},
    {VTAPA_REG_SEAL_SECRET, "REG_SEAL_SECRET",
     "the shared secret could not be sealed to the site's key"},
    {VTAPA_REG_ENCODE_SECRET, "REG_ENCODE_SECRET", "the sealed secret could not be encoded"},
    {VTAPA_REG_SESSION_KEY_SETUP, "REG_SESSION_KEY_SETUP", "the session key could not be set up"},
    {VTAPA_REG_SEND_SUBMISSION, "REG_SEND_SUBMISSION", "the shared secret could not be sent"},
    {VTAPA_REG_NO_FINAL_REPLY, "REG_NO_FINAL_REPLY",
     "the site's server did not answer the shared secret"},
    {VTAPA_REG_FINAL_HEADER, "REG_FINAL_HEADER", "the server's last answer is of the wrong kind"},
    {VTAPA_REG_NOT_SUCCESS, "REG_NOT_SUCCESS",
     "the site's server did not confirm the registration"},
    {VTAPA_REG_LIST_PATH_MEMORY, "REG_LIST_PATH_MEMORY", "no memory for the path of the site list"},
    {VTAPA_REG_LIST_OPEN, "REG_LIST_OPEN",
     "the site list \"vt_local.ktd\" does not exist or cannot be opened (key generation "
     "creates it)"},
    {VTAPA_REG_FIRST_AREA, "REG_FIRST_AREA", "no memory for the first work area"},
    {VTAPA_REG_SECOND_AREA, "REG_SECOND_AREA", "no memory for the second work area"},
    {VTAPA_REG_LIST_READ, "REG_LIST_READ", "nothing could be read from the site list"},
    {VTAPA_REG_LIST_UNSEAL, "REG_LIST_UNSEAL",
     "the site list does not open with this client's key"},
    {VTAPA_REG_LIST_SEAL, "REG_LIST_SEAL", "the new site list could not be sealed"},
    {VTAPA_REG_WRITE_PATH_MEMORY, "REG_WRITE_PATH_MEMORY",
     "no memory for the path when writing the site list"},
    {VTAPA_REG_LIST_CREATE, "REG_LIST_CREATE", "the new site list could not be written"},
    {VTAPA_REG_LIST_WRITE, "REG_LIST_WRITE", "the site list could not be written completely"},
    {VTAPA_REG_LIST_CLOSE, "REG_LIST_CLOSE", "closing the written site list failed"},
    {VTAPA_REG_NOT_LISTED, "REG_NOT_LISTED", "the site is in no directory file"},

    // KTApaGenerate
    {VTAPA_GENERATE_NO_SCRATCH_AREA, "GENERATE_NO_SCRATCH_AREA", "no memory for the scratch area"},
};

}  // namespace

// Looks the code up by walking kCodes from its first row and comparing for an exact match, so one
// call costs at most one pass over the table. The result points into that constant table and its
// texts are string literals: the caller neither frees nor changes them, and may keep the pointer
// for as long as the module stays loaded. The function allocates nothing, takes no lock and leaves
// the thread's last-error value alone, so it can be called from several threads at once.
// VTAPA_AUTH_NO_REPLY, for example, gives the row whose name is "AUTH_NO_REPLY".
const ErrorCode* find_error_code(std::uint32_t code) {
    // The row is taken by reference because its address is what the function returns: a loop over
    // copies would hand out a pointer to a local that is gone on return. The first match wins, so
    // two rows with the same number would leave the later one unreachable; each code needs a
    // number of its own, across the groups as well as inside one. Otherwise the order of rows does
    // not affect the result, and the grouping by export only helps the reader.
    // VTAPA_AUTH_NO_REPLY, for instance, is the seventh row: three update rows and three
    // authentication rows are compared before it.
    for (const ErrorCode& c : kCodes)
        if (c.code == code) return &c;
    // Null is an ordinary answer, so a caller tests for it before reading name or meaning. The
    // last-error value is shared with the system, and a number left there by a system call ends up
    // here unless a row happens to hold it. A failed key generation can do this too: it sets a
    // code of its own only when the scratch area cannot be had, and its other failures return -1
    // with whatever value the thread then holds. A code newly added to vtapa/codes.h also gives
    // null until it has a row in kCodes.
    return nullptr;
}

}  // namespace vtapa

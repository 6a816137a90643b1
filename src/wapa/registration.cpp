// SPDX-License-Identifier: Apache-2.0
// Registration at a site over TCP port 7034: the client hands the site's server its
// public key, receives a client identifier and a session key, and gives the server a
// fresh shared secret that only the site can read; on success it keeps a site record.
// The four messages are laid out in protocol/messages.cpp; here is the client's side of them:
// message 1 masked, message 2 opened with the client's key, message 3 and the reply under
// the session key. The secret goes as its 33 bytes (the zero byte with them) under
// Blowfish with the reply key (40 bytes), sealed to the site server's key.
#include "wapa/registration.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/wiped.h"
#include "crypto/rsa_envelope.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "protocol/messages.h"
#include "protocol/reply_key.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "vtapa/codes.h"
#include "wapa/client_exchange.h"
#include "wapa/client_key.h"
#include "wapa/exchange_common.h"
#include "wapa/shared_secret.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

constexpr std::size_t kUrlCopySize = 10000;  // the URL and its zero byte
constexpr std::size_t kUrlMin = 3;           // shorter URLs would not read back as a record
constexpr std::size_t kHostLimit = 4096;
constexpr std::size_t kRequestBlobBelow = 4032;
constexpr std::size_t kReceiveSize = 4096;
constexpr std::size_t kSealCapacity = 4096;
constexpr std::size_t kEncryptedSecretSize = 40;
// Message 3 holds the header, a 38-byte identifier and the Base64 text of at most
// kSealCapacity sealed bytes.
constexpr std::size_t kSubmissionLimit = 8192;

int fail(std::uint32_t code) {
    SetLastError(code);
    return -1;
}

std::uint32_t add_record_code(AddRecordResult r) {
    switch (r) {
        case AddRecordResult::kOk:
            return 0;
        case AddRecordResult::kOpen:
            return VTAPA_REG_LIST_OPEN;
        case AddRecordResult::kFirstArea:
            return VTAPA_REG_FIRST_AREA;
        case AddRecordResult::kSecondArea:
            return VTAPA_REG_SECOND_AREA;
        case AddRecordResult::kRead:
            return VTAPA_REG_LIST_READ;
        case AddRecordResult::kOpenEnvelope:
            return VTAPA_REG_LIST_UNSEAL;
        case AddRecordResult::kInvalidRecord:
        case AddRecordResult::kSeal:
            return VTAPA_REG_LIST_SEAL;
        case AddRecordResult::kWrite:
            // The new list is written to a fresh file that replaces the old one whole, so
            // creating, writing and closing it fail as one.
            return VTAPA_REG_LIST_CREATE;
    }
    return VTAPA_REG_LIST_SEAL;
}

// The identifier goes into the site list as one line: one that is empty or breaks the line
// would not read back, and would hide every record added after it.
bool usable_client_id(std::string_view id) {
    return !id.empty() && id.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

int ktapa_register(const char* url, char* out1, char* out2) {
    OutputBuffers out(out1, out2);
    if (!out.ok()) return -1;

    if (!url) return -1;
    const std::size_t url_length = ::strnlen(url, kUrlCopySize);
    if (url_length >= kUrlCopySize) return -1;
    const std::string_view page(url, url_length);
    // The URL is kept as a line of the site list.
    if (url_length < kUrlMin || page.find('\n') != std::string_view::npos) return -1;
    char host[kHostLimit + 1] = {};
    url_host(page, host, kHostLimit);

    const auto folder = data_folder();
    if (!folder) return fail(VTAPA_REG_NO_DATA_FOLDER);

    ClientKey client;
    switch (load_client_key(*folder, ClientKeyUse::kRegistration, client)) {
        case ClientKeyStatus::kOk:
            break;
        case ClientKeyStatus::kPublicBlob:
            return fail(VTAPA_REG_BAD_PUBLIC_BLOB);
        default:
            return -1;
    }

    // A URL that hides its host behind user information is in no directory.
    if (url_holds_user_info(page)) return fail(VTAPA_REG_NOT_LISTED);
    const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
    WipedBytes key_text(kKeyTextSize);
    if (!key_text) return -1;
    if (!find_site(host, address, key_text.chars(), out.site_id(), out.site_info()))
        return fail(VTAPA_REG_NOT_LISTED);
    RsaKeyPtr server_key;
    const std::string_view key_view(key_text.chars(), ::strnlen(key_text.chars(), kKeyTextSize));
    if (decode_server_key(key_view, server_key) != ServerKeyStatus::kKey) return -1;

    ClientExchange exchange(kReceiveSize);
    switch (exchange.open()) {
        case ExchangeStep::kOk:
            break;
        case ExchangeStep::kNoSocket:
            return fail(VTAPA_REG_NO_SOCKET);
        default:  // a socket that cannot be made non-blocking has no code of its own
            return -1;
    }

    // Message 1: the public key blob as it is stored.
    const std::vector<std::uint8_t>& blob = client.public_blob;
    if (blob.size() >= kRequestBlobBelow) return -1;
    WipedBytes request(kFramePrefixSize + kHeaderSize + kRequestBlobBelow);
    if (!request) return -1;
    ByteWriter message1(request.from(kFramePrefixSize));
    write_registration_request(message1, blob);
    const std::size_t request_length = message1.ok() ? message1.size() : 0;
    if (request_length == 0) return fail(VTAPA_REG_EMPTY_REQUEST);
    if (const auto step =
            exchange.send_masked(request.span(), request_length, setting_message_mask(),
                                 address.address, kRegistrationPort);
        step != ExchangeStep::kOk)
        return fail(step == ExchangeStep::kSend ? VTAPA_REG_SEND_REQUEST : VTAPA_REG_CONNECT);

    // Message 2, sealed to this client: the client identifier and the session key. A reply
    // shorter than the session key's end leaves zeros in its place.
    if (const auto step = exchange.receive_reply(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_NO_REPLY);
    std::string client_id;
    Wiped<std::array<std::uint8_t, kSessionKeyLength>> session_key;
    if (const auto step = exchange.open_reply(*client.key); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_BAD_REPLY);
    if (!read_registration_issue(exchange.opened(), client_id, session_key.value))
        return fail(VTAPA_REG_BAD_REPLY);
    exchange.forget_opened();
    if (!usable_client_id(client_id)) return fail(VTAPA_REG_BAD_REPLY);

    Wiped<SharedSecret> secret;
    if (!make_shared_secret(secret.value)) return -1;

    // The secret under the reply key, then sealed to the site server's key: only the site
    // can open it, and only with its copy of "sudatprk.ktd" can it read it.
    Wiped<BlowfishState> cipher;
    {
        const ReplyKey reply_key = client_reply_key(*folder);
        if (!keyed_blowfish(reply_key, cipher.value)) return fail(VTAPA_REG_REPLY_KEY_SETUP);
    }
    WipedBytes encrypted(kEncryptedSecretSize);
    if (!encrypted) return -1;
    std::size_t encrypted_length = 0;
    const auto secret_bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(secret.value.data()), secret.value.size());
    if (blowfish_encrypt_buffer(secret_bytes, encrypted.span(), encrypted_length, cipher.value) !=
            1 ||
        encrypted_length == 0)
        return fail(VTAPA_REG_ENCRYPT_SECRET);
    WipedBytes sealed(kSealCapacity);
    if (!sealed) return -1;
    const int sealed_length =
        rsa_seal(encrypted.first(encrypted_length), sealed.span(), server_key.get());
    if (sealed_length < 1) return fail(VTAPA_REG_SEAL_SECRET);

    // Message 3: header, "<client id> " and the Base64 text, under the session key.
    ByteWriter submission(kSubmissionLimit);
    write_registration_submission(submission, client_id, sealed.first(std::size_t(sealed_length)));
    if (!submission.ok()) return fail(VTAPA_REG_ENCODE_SECRET);
    if (!exchange.use_session_key(session_key.value)) return fail(VTAPA_REG_SESSION_KEY_SETUP);
    if (const auto step = exchange.send_under_session_key(submission.written());
        step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_SEND_SUBMISSION);

    // Message 4, under the session key: the success word.
    if (const auto step = exchange.receive_under_session_key(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_NO_FINAL_REPLY);
    switch (read_registration_result(exchange.plain())) {
        case RegistrationResult::kOtherHeader:
            return fail(VTAPA_REG_FINAL_HEADER);
        case RegistrationResult::kNotSuccess:
            return fail(VTAPA_REG_NOT_SUCCESS);
        case RegistrationResult::kSuccess:
            break;
    }

    const NewSiteRecord record{out.site_id_text(), page, client_id,
                               std::string_view(secret.value.data(), kSharedSecretLength)};
    const AddRecordResult added = add_site_record(*folder, record, *client.key);
    if (added != AddRecordResult::kOk) return fail(add_record_code(added));
    return 0;
}

}  // namespace vtapa

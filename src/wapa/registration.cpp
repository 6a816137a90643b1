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
#include <string>
#include <string_view>

#include "base/byte_writer.h"
#include "base/wiped.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"
#include "settings/built_in_values.h"
#include "vtapa/codes.h"
#include "wapa/client_exchange.h"
#include "wapa/client_key.h"
#include "wapa/exchange_common.h"
#include "wapa/shared_secret.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

// The URL is kept as a line of the site list: a shorter one would not read back as a record.
constexpr UrlRules kUrlRules{4096, 3, UrlRules::LineBreaks::kRefused};
constexpr std::size_t kRequestBlobBelow = 4032;
constexpr std::size_t kReceiveSize = 4096;
constexpr std::size_t kSealCapacity = 4096;
constexpr std::size_t kEncryptedSecretSize = 40;
// Message 3 holds the header, a 38-byte identifier and the Base64 text of at most
// kSealCapacity sealed bytes.
constexpr std::size_t kSubmissionLimit = 8192;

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

// The secret under the reply key, then sealed to the site server's key into the first length
// bytes of sealed: only the site can open it, and only with its copy of "sudatprk.ktd" can it
// read it. VTAPA_OK, or the call's failure.
int seal_secret(const SiteCall& call, const SharedSecret& secret, WipedBytes& sealed,
                std::size_t& length) {
    if (!sealed) return VTAPA_FAILED;
    Wiped<BlowfishState> cipher;
    if (!call.reply_cipher(cipher.value)) return failure(VTAPA_REG_REPLY_KEY_SETUP);
    WipedBytes encrypted(kEncryptedSecretSize);
    if (!encrypted) return VTAPA_FAILED;
    std::size_t encrypted_length = 0;
    const auto secret_bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    if (blowfish_encrypt_buffer(secret_bytes, encrypted.span(), encrypted_length, cipher.value) !=
            1 ||
        encrypted_length == 0)
        return failure(VTAPA_REG_ENCRYPT_SECRET);
    const int n = rsa_seal(encrypted.first(encrypted_length), sealed.span(), call.server_key.get());
    if (n < 1) return failure(VTAPA_REG_SEAL_SECRET);
    length = std::size_t(n);
    return VTAPA_OK;
}

}  // namespace

int ktapa_register(const char* url, char* out1, char* out2) {
    SiteCall call(out1, out2);
    if (!call.out.ok()) return VTAPA_FAILED;
    if (!call.take_url(url, kUrlRules)) return VTAPA_FAILED;
    if (!call.find_data_folder()) return failure(VTAPA_REG_NO_DATA_FOLDER);
    switch (call.load_client_key(ClientKeyUse::kRegistration)) {
        case ClientKeyStatus::kOk:
            break;
        case ClientKeyStatus::kPublicBlob:
            return failure(VTAPA_REG_BAD_PUBLIC_BLOB);
        default:
            return VTAPA_FAILED;
    }
    switch (call.look_up_site()) {
        case SiteLookup::kKey:
            break;
        case SiteLookup::kHiddenHost:
        case SiteLookup::kNotListed:
            return failure(VTAPA_REG_NOT_LISTED);
        default:
            return VTAPA_FAILED;
    }
    ClientExchange exchange(kReceiveSize);
    switch (exchange.open()) {
        case ExchangeStep::kOk:
            break;
        case ExchangeStep::kNoSocket:
            return failure(VTAPA_REG_NO_SOCKET);
        default:  // a socket that cannot be made non-blocking has no code of its own
            return VTAPA_FAILED;
    }

    // Message 1: the public key blob as it is stored.
    if (call.client.public_blob.size() >= kRequestBlobBelow) return VTAPA_FAILED;
    ByteWriter message1(kHeaderSize + kRequestBlobBelow);
    write_registration_request(message1, call.client.public_blob);
    if (!message1.ok() || message1.size() == 0) return failure(VTAPA_REG_EMPTY_REQUEST);
    if (const auto step = exchange.send_masked(message1.written(), setting_message_mask(),
                                               call.address.address, kRegistrationPort);
        step != ExchangeStep::kOk)
        return exchange_failure(
            step, step == ExchangeStep::kSend ? VTAPA_REG_SEND_REQUEST : VTAPA_REG_CONNECT);

    // Message 2, sealed to this client: the client identifier and the session key. A reply
    // shorter than the session key's end leaves zeros in its place.
    if (const auto step = exchange.receive_reply(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_NO_REPLY);
    std::string client_id;
    Wiped<std::array<std::uint8_t, kSessionKeyLength>> session_key;
    if (const auto step = exchange.open_reply(*call.client.key); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_BAD_REPLY);
    if (!read_registration_issue(exchange.opened(), client_id, session_key.value))
        return failure(VTAPA_REG_BAD_REPLY);
    exchange.forget_opened();
    if (!usable_client_id(client_id)) return failure(VTAPA_REG_BAD_REPLY);

    Wiped<SharedSecret> secret;
    if (!make_shared_secret(secret.value)) return VTAPA_FAILED;
    WipedBytes sealed(kSealCapacity);
    std::size_t sealed_length = 0;
    if (const int r = seal_secret(call, secret.value, sealed, sealed_length); r != VTAPA_OK)
        return r;

    // Message 3: header, "<client id> " and the Base64 text, under the session key.
    ByteWriter submission(kSubmissionLimit);
    write_registration_submission(submission, client_id, sealed.first(sealed_length));
    if (!submission.ok()) return failure(VTAPA_REG_ENCODE_SECRET);
    if (!exchange.use_session_key(session_key.value)) return failure(VTAPA_REG_SESSION_KEY_SETUP);
    if (const auto step = exchange.send_under_session_key(submission.written());
        step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_SEND_SUBMISSION);

    // Message 4, under the session key: the success word.
    if (const auto step = exchange.receive_under_session_key(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_REG_NO_FINAL_REPLY);
    switch (read_registration_result(exchange.plain())) {
        case RegistrationResult::kOtherHeader:
            return failure(VTAPA_REG_FINAL_HEADER);
        case RegistrationResult::kNotSuccess:
            return failure(VTAPA_REG_NOT_SUCCESS);
        case RegistrationResult::kSuccess:
            break;
    }

    const NewSiteRecord record{call.out.site_id_text(), call.page, client_id,
                               std::string_view(secret.value.data(), kSharedSecretLength)};
    const AddRecordResult added = add_site_record(call.folder, record, *call.client.key);
    if (added != AddRecordResult::kOk) return failure(add_record_code(added));
    return VTAPA_OK;
}

}  // namespace vtapa

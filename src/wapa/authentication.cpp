// SPDX-License-Identifier: Apache-2.0
// Authentication of a site over TCP port 7033: the site's server proves that it knows the
// secret this client gave it at registration. The four messages are laid out in
// wapa/messages.cpp; here is the client's side of them: message 1 masked, message 2 opened
// with the client's key, message 3 sealed to the site's key (at most 1000 bytes), message 4
// decrypted with the session key and its secret with the reply key.
//
// The client identifier and the secret come from the first site record that fits the
// URL; without one the all-zero identifier goes out, and the verdict can only be "not
// registered".
#include "wapa/authentication.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/rsa_envelope.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "vtapa/codes.h"
#include "wapa/authentication_note.h"
#include "wapa/client_exchange.h"
#include "wapa/client_key.h"
#include "wapa/exchange_common.h"
#include "wapa/messages.h"
#include "wapa/reply_key.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

// The working copies of one call.
constexpr std::size_t kUrlCopySize = 10000;  // the URL and its zero byte
constexpr std::size_t kHostLimit = 3072;
constexpr std::size_t kMessageArea = 10000;  // the body of message 1
constexpr std::size_t kReceiveSize = 10000;
constexpr std::size_t kPayloadArea = 10000;
constexpr std::size_t kSecretCopySize = 4096;
constexpr std::size_t kConfirmationLimit = 1000;
// Message 3 at its longest: the header, the session key, a blank and the URL.
constexpr std::size_t kWorkAreaSize = kHeaderSize + kSessionKeyLength + 1 + kUrlCopySize;

int fail(std::uint32_t code) {
    SetLastError(code);
    return -1;
}

// The site record this authentication speaks for.
struct ChosenRecord {
    bool chosen = false;
    std::string client_id{kNoClientId};
    std::string secret;       // at most 4095 characters of the record's secret
    bool url_begins = false;  // the URL under check begins with the record's URL

    ChosenRecord() = default;
    ChosenRecord(const ChosenRecord&) = delete;
    ChosenRecord& operator=(const ChosenRecord&) = delete;
    ~ChosenRecord() { wipe_text(secret); }
};

// The site list, opened with the client's private key.
int load_records(const RsaKey& key, SiteList& list) {
    const auto path = data_file("vt_local.ktd");
    if (!path) return 0;
    const auto sealed = read_regular_file(*path, kSiteListReadLimit);
    if (!sealed) return 0;
    // The plain text is shorter than the envelope; a list of a few records needs no page area.
    WipedBytes plain(sealed->size());
    if (!plain) return 0;
    const int n = rsa_open(*sealed, plain.span(), &key);
    if (n < 1) return 0;
    plain.used(std::size_t(n));
    return parse_site_list(as_text(plain.first(std::size_t(n))), list);
}

// The record of the site list this authentication speaks for.
void choose_record(const SiteList& list, std::string_view url, std::string_view site_id,
                   ChosenRecord& out) {
    const SiteRecord* pick = choose_site_record(list, url, site_id);
    if (!pick) return;
    note_record_held();
    out.chosen = true;
    out.client_id = pick->client_id;
    out.secret.assign(pick->secret, 0, kSecretCopySize - 1);
    out.url_begins = url.substr(0, pick->url.size()) == pick->url;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The verdict once the server has answered. Only the record's secret proves anything: the
// keywords, "null" and an empty secret can come from whoever answers at the site's address.
// So a client that holds a record for the site is never told by the server that it is not
// registered: such an answer is a mismatch, and the record stays (a stale one is removed
// by its owner, with vtapa records).
int decide(bool status_one, const ChosenRecord& record, std::string_view server_secret,
           bool bad_password) {
    if (!status_one) return VTAPA_AUTH_NOT_TAKING_PART;
    if (!record.chosen) return VTAPA_AUTH_NOT_REGISTERED;
    if (!bad_password && same_secret(server_secret, record.secret)) return VTAPA_AUTH_AUTHENTICATED;
    return VTAPA_AUTH_MISMATCH;
}

}  // namespace

int ktapa_authenticate(const char* url, char* out1, char* out2) {
    clear_authentication_note();
    OutputBuffers out(out1, out2);
    if (!out.ok()) return -1;
    const auto folder = data_folder();
    if (!folder) return fail(VTAPA_AUTH_NO_DATA_FOLDER);

    if (!url) return -1;
    const std::size_t url_length = ::strnlen(url, kUrlCopySize);
    if (url_length >= kUrlCopySize) return -1;
    const std::string_view page(url, url_length);
    char host[kHostLimit + 1] = {};
    url_host(page, host, kHostLimit);

    ClientKey client;
    if (load_client_key(*folder, ClientKeyUse::kAuthentication, client) != ClientKeyStatus::kOk)
        return -1;

    // A URL that hides its host behind user information is in no directory.
    if (url_holds_user_info(page)) return VTAPA_AUTH_NOT_TAKING_PART;
    const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
    WipedBytes key_text(kKeyTextSize);
    if (!key_text) return -1;
    if (!find_site(host, address, key_text.chars(), out.site_id(), out.site_info()))
        return VTAPA_AUTH_NOT_TAKING_PART;

    // The site list and the session reply open with one OpenSSL key object, made here and
    // kept by the key.
    if (client.key->size() <= kRsaOaepOverhead || !client.key->pkey(true)) return -1;
    RsaKeyPtr server_key;
    ChosenRecord record;
    const std::string_view key_view(key_text.chars(), ::strnlen(key_text.chars(), kKeyTextSize));
    switch (decode_server_key(key_view, server_key)) {
        case ServerKeyStatus::kBadBlob:
            return -1;
        case ServerKeyStatus::kNoKey:
            // No server key: the exchange can still hear a keyword, but cannot confirm.
            break;
        case ServerKeyStatus::kKey: {
            SiteList list;
            load_records(*client.key, list);
            choose_record(list, page, out.site_id_text(), record);
            release_site_list(list);
            break;
        }
    }

    // Message 1. A URL that leaves no room for it is refused before any connection.
    WipedBytes request(kFramePrefixSize + kMessageArea);
    if (!request) return -1;
    ByteWriter message1(request.from(kFramePrefixSize));
    write_authentication_request(message1, record.client_id, page);
    if (!message1.ok()) return -1;

    ClientExchange exchange(kReceiveSize);
    // Any failure to connect, the socket's creation included, is reported as one.
    const std::uint32_t no_connection =
        record.chosen && record.url_begins ? VTAPA_AUTH_CONNECT_REGISTERED : VTAPA_AUTH_CONNECT;
    if (const auto step =
            exchange.send_masked(request.span(), message1.size(), setting_message_mask(),
                                 address.address, kAuthenticationPort);
        step != ExchangeStep::kOk)
        return fail(step == ExchangeStep::kSend ? VTAPA_AUTH_SEND_REQUEST : no_connection);

    // Message 2: a keyword, the maintenance notice, or the session key sealed to this client.
    if (const auto step = exchange.receive_reply(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_AUTH_NO_REPLY);
    switch (classify_first_reply(exchange.reply())) {
        case FirstReply::kClientUnsupported:
            note_heard(HeardAnswer::kClientUnsupported);
            return VTAPA_AUTH_NOT_TAKING_PART;
        case FirstReply::kNoRecord:
            note_heard(HeardAnswer::kNoRecord);
            return VTAPA_AUTH_NOT_TAKING_PART;
        case FirstReply::kMaintenance:
            note_heard(HeardAnswer::kMaintenance);
            return VTAPA_AUTH_NOT_TAKING_PART;
        case FirstReply::kEnabled:
            note_heard(HeardAnswer::kEnabled);
            exchange.close();
            return decide(true, record, {}, false);
        case FirstReply::kSealed:
            break;
    }
    if (const auto step = exchange.open_reply(*client.key); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_AUTH_BAD_REPLY);
    const auto session_key = read_session_key_message(exchange.opened());
    if (!session_key) return fail(VTAPA_AUTH_BAD_REPLY);
    if (!exchange.use_session_key(*session_key)) return fail(VTAPA_AUTH_SESSION_KEY_SETUP);

    // Message 3: the session key echoed, sealed to the site server's key.
    WipedBytes work(kWorkAreaSize);
    if (!work) return fail(VTAPA_AUTH_NO_WORK_AREA);
    ByteWriter message3(work.span());
    write_authentication_confirmation(message3, *session_key, page);
    work.used(message3.size());
    if (!message3.ok()) return fail(VTAPA_AUTH_SEAL_CONFIRMATION);
    if (const auto step =
            exchange.send_sealed(message3.written(), server_key.get(), kConfirmationLimit);
        step != ExchangeStep::kOk)
        return exchange_failure(step, step == ExchangeStep::kSend ? VTAPA_AUTH_SEND_CONFIRMATION
                                                                  : VTAPA_AUTH_SEAL_CONFIRMATION);

    // Message 4, under the session key: the status and the server's proof.
    if (const auto step = exchange.receive_under_session_key(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_AUTH_NO_FINAL_REPLY);
    const auto answer = read_authentication_answer(exchange.plain());
    if (!answer) return fail(VTAPA_AUTH_SHORT_FINAL_REPLY);
    note_heard(answer->status_one ? HeardAnswer::kFinalAnswer : HeardAnswer::kDeclinedStatus);
    if (answer->answer == Answer::kNull)
        return record.chosen ? VTAPA_AUTH_MISMATCH : VTAPA_AUTH_NOT_REGISTERED;

    // The secret, under the reply key.
    Wiped<BlowfishState> cipher;
    {
        Wiped<ReplyKey> reply_key;
        reply_key.value = client_reply_key(*folder);
        if (!keyed_blowfish(reply_key.value, cipher.value)) return fail(VTAPA_AUTH_REPLY_KEY_SETUP);
    }
    const bool bad_password = answer->answer == Answer::kBadPassword;
    std::string_view server_secret;
    WipedBytes secret(kPayloadArea);
    if (!secret) return -1;
    if (!bad_password) {
        std::size_t secret_length = 0;
        if (blowfish_decrypt_buffer(answer->encrypted_secret, secret.span(), secret_length,
                                    cipher.value) != 1 ||
            secret_length == 0)
            return fail(VTAPA_AUTH_BAD_SECRET);
        server_secret = std::string_view(secret.chars(), secret_length);
        server_secret = server_secret.substr(0, server_secret.find('\0'));
    }
    return decide(answer->status_one, record, server_secret, bad_password);
}

}  // namespace vtapa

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
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "vtapa/codes.h"
#include "wapa/authentication_note.h"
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
constexpr std::size_t kWorkAreaSize = 1 << 20;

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
    WipedBytes plain(kSiteListPlainLimit);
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

// The verdict once the server has answered. An empty secret from the server says the site
// no longer knows this client: the stale record goes.
int decide(bool status_one, const ChosenRecord& record, std::string_view server_secret,
           bool bad_password, const OutputBuffers& out) {
    if (!status_one) return 0;
    if (!record.chosen) return 2;
    if (!bad_password && same_secret(server_secret, record.secret)) return 1;
    if (bad_password || !server_secret.empty()) return 3;
    const std::string site_id(out.site_id_text());
    return remove_site_record(site_id.c_str()) == 1 ? 2 : 0;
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
    if (url_holds_user_info(page)) return 0;
    const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
    WipedBytes key_text(kKeyTextSize);
    if (!key_text) return -1;
    if (!find_site(host, address, key_text.chars(), out.site_id(), out.site_info())) return 0;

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
    const auto body = request.from(kFramePrefixSize);
    ByteWriter message1(body);
    write_authentication_request(message1, record.client_id, page);
    if (!message1.ok()) return -1;
    const std::size_t request_length = message1.size();
    message_mask(body.first(request_length), setting_message_mask());

    UniqueSocket s = open_exchange_socket();
    if (!s || !make_nonblocking(s) || !connect_to_site(s, address.address, kAuthenticationPort))
        return fail(record.chosen && record.url_begins ? VTAPA_AUTH_CONNECT_REGISTERED
                                                       : VTAPA_AUTH_CONNECT);
    if (!send_frame(s.get(), request.span(), request_length)) return fail(VTAPA_AUTH_SEND_REQUEST);

    WipedBytes received(kReceiveSize);
    if (!received) return -1;
    int n = receive_frame(s.get(), received.span(), kReceiveWaitFlag, 0);
    if (n <= 0) return fail(VTAPA_AUTH_NO_REPLY);
    const auto reply = reply_body(received.span(), n);

    switch (classify_first_reply(reply)) {
        case FirstReply::kClientUnsupported:
            note_heard(HeardAnswer::kClientUnsupported);
            return 0;
        case FirstReply::kNoRecord:
            note_heard(HeardAnswer::kNoRecord);
            return 0;
        case FirstReply::kMaintenance:
            note_heard(HeardAnswer::kMaintenance);
            return 0;
        case FirstReply::kEnabled:
            note_heard(HeardAnswer::kEnabled);
            s.reset();
            return decide(true, record, {}, false, out);
        case FirstReply::kSealed:
            break;
    }

    WipedBytes opened(kReceiveSize);
    if (!opened) return -1;
    const int opened_length = rsa_open(reply, opened.span(), client.key.get());
    std::optional<std::span<const std::uint8_t>> session_key;
    if (opened_length >= 0)
        session_key = read_session_key_message(opened.first(std::size_t(opened_length)));
    if (!session_key) return fail(VTAPA_AUTH_BAD_REPLY);
    Wiped<BlowfishState> cipher;
    if (!keyed_blowfish(*session_key, cipher.value)) return fail(VTAPA_AUTH_SESSION_KEY_SETUP);

    WipedBytes work(kWorkAreaSize);
    if (!work) return fail(VTAPA_AUTH_NO_WORK_AREA);

    // Message 3: the session key echoed, sealed to the site server's key.
    ByteWriter message3(work.span());
    write_authentication_confirmation(message3, *session_key, page);
    work.used(message3.size());
    if (!message3.ok()) return fail(VTAPA_AUTH_SEAL_CONFIRMATION);
    const auto plain = message3.written();
    WipedBytes confirmation(kFramePrefixSize + kConfirmationLimit);
    if (!confirmation) return -1;
    const int sealed =
        server_key ? rsa_seal(plain, confirmation.from(kFramePrefixSize), server_key.get()) : -1;
    if (sealed < 1) return fail(VTAPA_AUTH_SEAL_CONFIRMATION);
    if (!send_frame(s.get(), confirmation.span(), std::size_t(sealed)))
        return fail(VTAPA_AUTH_SEND_CONFIRMATION);

    received.wipe();
    n = receive_frame(s.get(), received.span(), kReceiveWaitFlag, 0);
    if (n <= 0) return fail(VTAPA_AUTH_NO_FINAL_REPLY);
    end_connection(s);

    WipedBytes final_plain(kPayloadArea);
    if (!final_plain) return -1;
    std::size_t final_length = 0;
    blowfish_decrypt_buffer(reply_body(received.span(), n), final_plain.span(), final_length,
                            cipher.value);
    const auto answer = read_authentication_answer(final_plain.first(final_length));
    if (!answer) return fail(VTAPA_AUTH_SHORT_FINAL_REPLY);
    note_heard(answer->status_one ? HeardAnswer::kFinalAnswer : HeardAnswer::kDeclinedStatus);
    if (answer->answer == Answer::kNull) return 2;

    Wiped<ReplyKey> reply_key;
    reply_key.value = client_reply_key(*folder);
    if (!keyed_blowfish(reply_key.value, cipher.value)) return fail(VTAPA_AUTH_REPLY_KEY_SETUP);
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
    return decide(answer->status_one, record, server_secret, bad_password, out);
}

}  // namespace vtapa

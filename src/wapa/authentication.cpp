// SPDX-License-Identifier: Apache-2.0
// Authentication of a site over TCP port 7033: the site's server proves that it knows the
// secret this client gave it at registration. The four messages are laid out in
// protocol/messages.cpp; here is the client's side of them: message 1 masked, message 2 opened
// with the client's key, message 3 sealed to the site's key (at most 1000 bytes), message 4
// decrypted with the session key and its secret with the reply key.
//
// The client identifier and the secret come from the first site record that fits the
// URL; without one the all-zero identifier goes out, and the verdict can only be "not
// registered".
#include "wapa/authentication.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "vtapa/codes.h"
#include "wapa/authentication_note.h"
#include "wapa/client_exchange.h"
#include "wapa/client_key.h"
#include "wapa/exchange_common.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

// The working copies of one call.
constexpr UrlRules kUrlRules{3072, 0, UrlRules::LineBreaks::kTaken};
constexpr std::size_t kMessageArea = 10000;  // the body of message 1
constexpr std::size_t kReceiveSize = 10000;
constexpr std::size_t kPayloadArea = 10000;
constexpr std::size_t kSecretCopySize = 4096;
constexpr std::size_t kConfirmationLimit = 1000;
// Message 3 at its longest: the header, the session key, a blank and the URL.
constexpr std::size_t kWorkAreaSize = kHeaderSize + kSessionKeyLength + 1 + kUrlCopySize;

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
void choose_record(const RsaKey& key, const SiteCall& call, ChosenRecord& out) {
    SiteList list;
    load_records(key, list);
    if (const SiteRecord* pick = choose_site_record(list, call.page, call.out.site_id_text())) {
        note_record_held();
        out.chosen = true;
        out.client_id = pick->client_id;
        out.secret.assign(pick->secret, 0, kSecretCopySize - 1);
        out.url_begins = call.page.substr(0, pick->url.size()) == pick->url;
    }
    release_site_list(list);
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The verdict once the server has answered. An empty secret from the server says the site
// no longer knows this client: the stale record goes.
int decide(bool status_one, const ChosenRecord& record, std::string_view server_secret,
           bool bad_password, const OutputBuffers& out) {
    if (!status_one) return VTAPA_AUTH_NOT_TAKING_PART;
    if (!record.chosen) return VTAPA_AUTH_NOT_REGISTERED;
    if (!bad_password && same_secret(server_secret, record.secret)) return VTAPA_AUTH_AUTHENTICATED;
    if (bad_password || !server_secret.empty()) return VTAPA_AUTH_MISMATCH;
    const std::string site_id(out.site_id_text());
    return remove_site_record(site_id.c_str()) == 1 ? VTAPA_AUTH_NOT_REGISTERED
                                                    : VTAPA_AUTH_NOT_TAKING_PART;
}

}  // namespace

int ktapa_authenticate(const char* url, char* out1, char* out2) {
    clear_authentication_note();
    SiteCall call(out1, out2);
    if (!call.out.ok()) return VTAPA_FAILED;
    if (!call.find_data_folder()) return failure(VTAPA_AUTH_NO_DATA_FOLDER);
    if (!call.take_url(url, kUrlRules)) return VTAPA_FAILED;
    if (call.load_client_key(ClientKeyUse::kAuthentication) != ClientKeyStatus::kOk)
        return VTAPA_FAILED;
    const SiteLookup site = call.look_up_site();
    if (site == SiteLookup::kHiddenHost || site == SiteLookup::kNotListed)
        return VTAPA_AUTH_NOT_TAKING_PART;
    // The site list and the session reply open with one OpenSSL key object, made here and
    // kept by the key.
    const RsaKey& client_key = *call.client.key;
    if (client_key.size() <= kRsaOaepOverhead || !client_key.pkey(true)) return VTAPA_FAILED;
    if (site == SiteLookup::kNoMemory || site == SiteLookup::kBadKey) return VTAPA_FAILED;
    // Without a server key the exchange can still hear a keyword, but cannot confirm.
    ChosenRecord record;
    if (site == SiteLookup::kKey) choose_record(client_key, call, record);

    // Message 1. A URL that leaves no room for it is refused before any connection.
    ByteWriter message1(kMessageArea);
    write_authentication_request(message1, record.client_id, call.page);
    if (!message1.ok()) return VTAPA_FAILED;
    ClientExchange exchange(kReceiveSize);
    // Any failure to connect, the socket's creation included, is reported as one.
    const std::uint32_t no_connection =
        record.chosen && record.url_begins ? VTAPA_AUTH_CONNECT_REGISTERED : VTAPA_AUTH_CONNECT;
    if (const auto step = exchange.send_masked(message1.written(), setting_message_mask(),
                                               call.address.address, kAuthenticationPort);
        step != ExchangeStep::kOk)
        return exchange_failure(
            step, step == ExchangeStep::kSend ? VTAPA_AUTH_SEND_REQUEST : no_connection);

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
            return decide(true, record, {}, false, call.out);
        case FirstReply::kSealed:
            break;
    }
    if (const auto step = exchange.open_reply(client_key); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_AUTH_BAD_REPLY);
    const auto session_key = read_session_key_message(exchange.opened());
    if (!session_key) return failure(VTAPA_AUTH_BAD_REPLY);
    if (!exchange.use_session_key(*session_key)) return failure(VTAPA_AUTH_SESSION_KEY_SETUP);

    // Message 3: the session key echoed, sealed to the site server's key.
    WipedBytes work(kWorkAreaSize);
    if (!work) return failure(VTAPA_AUTH_NO_WORK_AREA);
    ByteWriter message3(work.span());
    write_authentication_confirmation(message3, *session_key, call.page);
    work.used(message3.size());
    if (!message3.ok()) return failure(VTAPA_AUTH_SEAL_CONFIRMATION);
    if (const auto step =
            exchange.send_sealed(message3.written(), call.server_key.get(), kConfirmationLimit);
        step != ExchangeStep::kOk)
        return exchange_failure(step, step == ExchangeStep::kSend ? VTAPA_AUTH_SEND_CONFIRMATION
                                                                  : VTAPA_AUTH_SEAL_CONFIRMATION);

    // Message 4, under the session key: the status and the server's proof.
    if (const auto step = exchange.receive_under_session_key(); step != ExchangeStep::kOk)
        return exchange_failure(step, VTAPA_AUTH_NO_FINAL_REPLY);
    const auto answer = read_authentication_answer(exchange.plain());
    if (!answer) return failure(VTAPA_AUTH_SHORT_FINAL_REPLY);
    note_heard(answer->status_one ? HeardAnswer::kFinalAnswer : HeardAnswer::kDeclinedStatus);
    if (answer->answer == Answer::kNull) return VTAPA_AUTH_NOT_REGISTERED;

    // The secret, under the reply key.
    Wiped<BlowfishState> cipher;
    if (!call.reply_cipher(cipher.value)) return failure(VTAPA_AUTH_REPLY_KEY_SETUP);
    if (answer->answer == Answer::kBadPassword)
        return decide(answer->status_one, record, {}, true, call.out);
    WipedBytes secret(kPayloadArea);
    if (!secret) return VTAPA_FAILED;
    std::size_t secret_length = 0;
    if (blowfish_decrypt_buffer(answer->encrypted_secret, secret.span(), secret_length,
                                cipher.value) != 1 ||
        secret_length == 0)
        return failure(VTAPA_AUTH_BAD_SECRET);
    const std::string_view server_secret(secret.chars(), secret_length);
    return decide(answer->status_one, record, server_secret.substr(0, server_secret.find('\0')),
                  false, call.out);
}

}  // namespace vtapa

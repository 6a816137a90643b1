// The server side of authentication (port 7033) and registration (port 7034). Every body
// starts with the 64-byte "WAPA" header (service, kind, third, fourth); the server writes
// third 4 and fourth 0 unless told otherwise. Offsets below are within the plain body.
//
// Authentication
//   1 in   masked:  header (1, 1) | "<client id> <URL>" | 0
//   2 out  either a bare keyword "WAPA_CLIENT_UNSUPPORTED", "WAPA_ENABLED", "WAPA_NO_RECORD";
//          or the maintenance notice header (4, 2) | "WAPA_UNDER_MAINTENANCE" | 0;
//          or sealed to the client's key: header (1, 2) | session key 56   (120 bytes)
//   3 in   sealed to the site key: header (1, 3) | session key 56 | " <URL>"
//   4 out  Blowfish under the session key: header (1, 4) | status 1 | " " 1 | answer
//          answer: the secret and its 0 under Blowfish with the reply key, or "null", or
//          "badpassword"
//
// Registration
//   1 in   masked:  header (2, 1) | the client's public key blob
//   2 out  sealed to that key: header (2, 2) | client id 38 | " " 1 | session key 56
//          (159 bytes: the id at 64..101, the key at 103..158)
//   3 in   Blowfish under the session key: header (2, 5) | "<client id> " | Base64 text
//          [| 0]; the text's bytes are sealed to the site key and open to the secret and
//          its 0 under Blowfish with the reply key
//   4 out  Blowfish under the session key: header (2, 6) | "SUCCESS"
#include "server/site_exchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/bytes.h"
#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "wapa/transport.h"

namespace vtapa {

namespace {

constexpr std::uint32_t kServiceAuthentication = 1;
constexpr std::uint32_t kServiceRegistration = 2;
constexpr std::uint32_t kServiceNotice = 4;
constexpr std::uint32_t kThirdField = 4;
// The client fills the third and fourth fields but nobody checks them on receipt.
constexpr std::uint32_t kAnyFourth = UINT32_MAX;

constexpr std::size_t kSmallestClientKeyBits = 1024;
constexpr std::size_t kLargestClientKeyBits = 4096;
// The client sends its blob from a 4096-byte buffer after the header.
constexpr std::size_t kMaxClientBlob = 4031;
constexpr std::size_t kMaxSecret = 256;
constexpr std::size_t kMaxClientIdText = 64;
// Each block costs a private-key operation; no client seals more than a few (message 3 of
// authentication fits into 1000 bytes, the sealed secret into one block).
constexpr std::size_t kMaxSealed = 4096;

constexpr std::string_view kUnsupported = "WAPA_CLIENT_UNSUPPORTED";
constexpr std::string_view kEnabled = "WAPA_ENABLED";
constexpr std::string_view kNoRecord = "WAPA_NO_RECORD";
constexpr std::string_view kMaintenance{"WAPA_UNDER_MAINTENANCE\0", 23};
constexpr std::string_view kSuccess = "SUCCESS";

void put_header(std::uint8_t* at, std::uint32_t service, std::uint32_t kind, std::uint32_t fourth) {
    build_header(std::span<std::uint8_t, kHeaderSize>(at, kHeaderSize), service, kind, kThirdField,
                 fourth);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    auto b = as_bytes(text);
    return {b.begin(), b.end()};
}

// The text of a body after its header, up to its first zero byte.
std::string_view text_after_header(std::span<const std::uint8_t> body) {
    std::string_view text = as_text(body.subspan(kHeaderSize));
    return text.substr(0, text.find('\0'));
}

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 32 && c <= 126; });
}

// The sealed form of plain: (L / c + 1) blocks of k bytes; empty when it cannot be sealed.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, const RsaKey& key) {
    const int k = key.size();
    if (k <= kRsaOaepOverhead) return {};
    const std::size_t c = std::size_t(k - kRsaOaepOverhead);
    std::vector<std::uint8_t> out((plain.size() / c + 1) * std::size_t(k));
    int n = rsa_envelope(plain, out, 0, &key);
    if (n <= 0) return {};
    out.resize(std::size_t(n));
    return out;
}

// Opens sealed with the private key into out (resized to the plain length); false when it
// does not open.
bool open_sealed(std::span<const std::uint8_t> sealed, const RsaKey& key, WipedVector& out) {
    const int k = key.size();
    if (k <= kRsaOaepOverhead || sealed.empty() || sealed.size() % std::size_t(k) != 0 ||
        sealed.size() > kMaxSealed)
        return false;
    out = WipedVector(sealed.size() / std::size_t(k) * std::size_t(k - kRsaOaepOverhead));
    int n = rsa_envelope(sealed, out.span(), 1, &key);
    if (n < 0) return false;
    WipedVector exact{std::size_t(n)};
    std::memcpy(exact.data(), out.data(), std::size_t(n));
    out = std::move(exact);
    return true;
}

// Blowfish buffer encryption of plain under st.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain, const BlowfishState& st) {
    std::vector<std::uint8_t> out(plain.size() + 8);
    std::size_t length = 0;
    if (blowfish_encrypt_buffer(plain, out, length, st) != 1) return {};
    out.resize(length);
    return out;
}

// A key a client could really hold: the size the envelope can work with, odd numbers, and
// what OpenSSL's own public check accepts.
bool plausible_client_key(const RsaKey& key) {
    if (!key.has_public()) return false;
    const std::size_t bits = std::size_t(BN_num_bits(key.n.get()));
    if (bits < kSmallestClientKeyBits || bits > kLargestClientKeyBits) return false;
    if (!BN_is_odd(key.n.get()) || !BN_is_odd(key.e.get()) || BN_is_one(key.e.get()) ||
        BN_cmp(key.e.get(), key.n.get()) >= 0)
        return false;
    PkeyPtr pkey = rsa_key_to_pkey(key, false);
    if (!pkey) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

}  // namespace

SiteContext::~SiteContext() {
    OPENSSL_cleanse(&reply_state, sizeof reply_state);
}

bool make_site_context(SiteContext& context, RsaKeyPtr site_key, const ReplyKey& reply_key,
                       const MessageMask& mask, const SiteSwitches& switches, SiteStore* store) {
    if (!site_key || !site_key->has_private()) return false;
    if ((blowfish_key_setup(reply_key, context.reply_state) & 0xFFFF) != 0) return false;
    context.site_key = std::move(site_key);
    context.mask = mask;
    context.switches = switches;
    context.store = store;
    return true;
}

std::string random_client_id() {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    char text[kClientIdSize + 1];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(text, kClientIdSize);
}

SiteExchange::SiteExchange(const SiteContext& context, SiteService service)
    : context_(context), service_(service) {}

SiteExchange::~SiteExchange() {
    OPENSSL_cleanse(session_key_.data(), session_key_.size());
    OPENSSL_cleanse(&session_state_, sizeof session_state_);
}

ExchangeReply SiteExchange::refuse(const char* why) {
    ended_ = true;
    outcome_ = why;
    return {};
}

// Message 2 of either exchange goes sealed to the client's key; the site then waits for
// message 3 unless told to close after this one.
ExchangeReply SiteExchange::seal_second_message(std::span<const std::uint8_t> plain,
                                                const char* what) {
    ExchangeReply reply;
    reply.body = seal(plain, *client_key_);
    if (reply.body.empty()) return refuse((std::string("cannot seal the ") + what).c_str());
    outcome_ = std::string(what) + " sent";
    if (context_.switches.close_after == 2) {
        reply.action = ExchangeReply::Action::kSendAndEnd;
        ended_ = true;
        outcome_ += ", closed as told";
        return reply;
    }
    reply.action = ExchangeReply::Action::kSendAndWait;
    return reply;
}

ExchangeReply SiteExchange::on_message(std::span<std::uint8_t> body) {
    if (ended_) return refuse("message after the end of the exchange");
    const int message = received_ == 0 ? 1 : 3;
    ++received_;
    if (context_.switches.close_after == message) {
        return refuse(message == 1 ? "closed on message 1 as told" : "closed on message 3 as told");
    }
    if (service_ == SiteService::kAuthentication) {
        return message == 1 ? authentication_request(body) : authentication_confirmation(body);
    }
    return message == 1 ? registration_request(body) : registration_submission(body);
}

ExchangeReply SiteExchange::authentication_request(std::span<std::uint8_t> body) {
    message_mask(body, context_.mask);
    if (check_header(body, kServiceAuthentication, 1, kAnyFourth) == 0)
        return refuse("not an authentication request");
    const std::string_view text = text_after_header(body);
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return refuse("no client identifier and URL");
    const std::string_view id = text.substr(0, blank);
    if (id.empty() || id.size() > kMaxClientIdText || !printable(id))
        return refuse("malformed client identifier");
    client_id_.assign(id);

    const SiteSwitches& sw = context_.switches;
    ExchangeReply reply;
    reply.action = ExchangeReply::Action::kSendAndEnd;
    const bool enabled_for_client =
        std::find(sw.enabled_for.begin(), sw.enabled_for.end(), client_id_) != sw.enabled_for.end();
    if (sw.first == SiteSwitches::First::kMaintenance) {
        reply.body.resize(kHeaderSize + kMaintenance.size());
        put_header(reply.body.data(), kServiceNotice, 2, sw.fourth_field);
        std::memcpy(reply.body.data() + kHeaderSize, kMaintenance.data(), kMaintenance.size());
        ended_ = true;
        outcome_ = "maintenance notice";
        return reply;
    }
    if (sw.first == SiteSwitches::First::kUnsupported) {
        reply.body = bytes_of(kUnsupported);
        ended_ = true;
        outcome_ = "client unsupported";
        return reply;
    }
    if (sw.first == SiteSwitches::First::kEnabled || enabled_for_client) {
        reply.body = bytes_of(kEnabled);
        ended_ = true;
        outcome_ = "enabled";
        return reply;
    }

    switch (context_.store->find(client_id_, record_)) {
        case StoreLookup::kError:
            return refuse("the store cannot give the registration");
        case StoreLookup::kMissing:
            reply.body = bytes_of(kNoRecord);
            ended_ = true;
            outcome_ = "no record";
            return reply;
        case StoreLookup::kFound:
            break;
    }
    if (decode_public_blob(record_.public_blob, client_key_) != 1)
        return refuse("the stored public key does not decode");
    if (RAND_bytes(session_key_.data(), int(session_key_.size())) != 1)
        return refuse("no random session key");

    WipedVector plain(kHeaderSize + kSessionKeySize);
    put_header(plain.data(), kServiceAuthentication, sw.second_kind.value_or(2), sw.fourth_field);
    std::memcpy(plain.data() + kHeaderSize, session_key_.data(), kSessionKeySize);
    return seal_second_message(plain.span(), "session key");
}

ExchangeReply SiteExchange::authentication_confirmation(std::span<std::uint8_t> body) {
    WipedVector plain;
    if (!open_sealed(body, *context_.site_key, plain)) return refuse("message 3 does not open");
    if (plain.size() < kHeaderSize + kSessionKeySize ||
        check_header(plain.span(), kServiceAuthentication, 3, kAnyFourth) == 0)
        return refuse("not an authentication confirmation");
    if (CRYPTO_memcmp(plain.data() + kHeaderSize, session_key_.data(), kSessionKeySize) != 0)
        return refuse("the session key was not echoed");

    const SiteSwitches& sw = context_.switches;
    WipedVector answer;
    const char* what = "secret";
    switch (sw.payload) {
        case SiteSwitches::Payload::kNull:
            answer = WipedVector(4);
            std::memcpy(answer.data(), "null", 4);
            what = "null";
            break;
        case SiteSwitches::Payload::kBadPassword:
            answer = WipedVector(11);
            std::memcpy(answer.data(), "badpassword", 11);
            what = "badpassword";
            break;
        case SiteSwitches::Payload::kSecret:
        case SiteSwitches::Payload::kWrongSecret: {
            WipedVector secret(record_.secret.size() + 1);  // with its zero byte
            std::memcpy(secret.data(), record_.secret.data(), record_.secret.size());
            if (sw.payload == SiteSwitches::Payload::kWrongSecret) {
                secret.data()[0] = secret.data()[0] == 'x' ? 'y' : 'x';
                what = "a wrong secret";
            }
            std::vector<std::uint8_t> sealed = encrypt(secret.span(), context_.reply_state);
            if (sealed.empty()) return refuse("cannot encrypt the secret");
            answer = WipedVector(sealed.size());
            std::memcpy(answer.data(), sealed.data(), sealed.size());
            OPENSSL_cleanse(sealed.data(), sealed.size());
            break;
        }
    }

    WipedVector last(kHeaderSize + 2 + answer.size());
    put_header(last.data(), kServiceAuthentication, sw.final_kind.value_or(4), sw.fourth_field);
    last.data()[kHeaderSize] = std::uint8_t(sw.status);
    last.data()[kHeaderSize + 1] = ' ';
    std::memcpy(last.data() + kHeaderSize + 2, answer.data(), answer.size());
    if ((blowfish_key_setup(session_key_, session_state_) & 0xFFFF) != 0)
        return refuse("session key setup failed");
    ExchangeReply reply;
    reply.body = encrypt(last.span(), session_state_);
    if (reply.body.empty()) return refuse("cannot encrypt the last reply");
    reply.action = ExchangeReply::Action::kSendAndEnd;
    ended_ = true;
    outcome_ = std::string("answered status ") + sw.status + " with " + what;
    return reply;
}

ExchangeReply SiteExchange::registration_request(std::span<std::uint8_t> body) {
    message_mask(body, context_.mask);
    if (check_header(body, kServiceRegistration, 1, kAnyFourth) == 0)
        return refuse("not a registration request");
    const auto blob = std::span<const std::uint8_t>(body).subspan(kHeaderSize);
    if (blob.empty() || blob.size() > kMaxClientBlob) return refuse("no public key blob");
    if (decode_public_blob(blob, client_key_) != 1)
        return refuse("the public key blob does not decode");
    if (!plausible_client_key(*client_key_)) return refuse("implausible public key");

    client_id_ = random_client_id();
    if (client_id_.empty() || RAND_bytes(session_key_.data(), int(session_key_.size())) != 1)
        return refuse("no random identifier or session key");
    record_.client_id = client_id_;
    record_.public_blob.assign(blob.begin(), blob.end());

    const SiteSwitches& sw = context_.switches;
    WipedVector plain(kHeaderSize + kClientIdSize + 1 + kSessionKeySize);
    put_header(plain.data(), kServiceRegistration, sw.second_kind.value_or(2), sw.fourth_field);
    std::memcpy(plain.data() + kHeaderSize, client_id_.data(), kClientIdSize);
    plain.data()[kHeaderSize + kClientIdSize] = ' ';
    std::memcpy(plain.data() + kHeaderSize + kClientIdSize + 1, session_key_.data(),
                kSessionKeySize);
    return seal_second_message(plain.span(), "identifier and session key");
}

ExchangeReply SiteExchange::registration_submission(std::span<std::uint8_t> body) {
    if ((blowfish_key_setup(session_key_, session_state_) & 0xFFFF) != 0)
        return refuse("session key setup failed");
    WipedVector plain(body.size());
    std::size_t length = 0;
    if (blowfish_decrypt_buffer(body, plain.span(), length, session_state_) != 1)
        return refuse("message 3 does not decrypt");
    const auto submission = plain.first(length);
    if (check_header(submission, kServiceRegistration, 5, kAnyFourth) == 0)
        return refuse("not a registration submission");
    const std::string_view text = text_after_header(submission);
    if (text.size() <= kClientIdSize + 1 || text.substr(0, kClientIdSize) != client_id_ ||
        text[kClientIdSize] != ' ')
        return refuse("message 3 names another client identifier");

    const std::string_view encoded = text.substr(kClientIdSize + 1);
    // Checked here so that the decoder has no reason to complain on the console.
    if (encoded.size() % 4 != 0) return refuse("the sealed secret is not Base64");
    WipedVector sealed(encoded.size() / 4 * 3);
    const std::size_t sealed_length = base64_decode(encoded, sealed.span());
    if (sealed_length == 0) return refuse("the sealed secret is not Base64");
    WipedVector opened;
    if (!open_sealed(sealed.first(sealed_length), *context_.site_key, opened))
        return refuse("the sealed secret does not open with the site key");
    WipedVector secret(opened.size());
    std::size_t secret_length = 0;
    if (blowfish_decrypt_buffer(opened.span(), secret.span(), secret_length,
                                context_.reply_state) != 1)
        return refuse("the secret does not decrypt with the reply key");
    std::string_view secret_text = as_text(secret.first(secret_length));
    secret_text = secret_text.substr(0, secret_text.find('\0'));
    // A wrong reply key gives bytes, not the printable text every client makes.
    if (secret_text.empty() || secret_text.size() > kMaxSecret || !printable(secret_text))
        return refuse("the secret is not printable text (another reply key?)");

    record_.secret.assign(secret_text);
    record_.registered_at = std::int64_t(std::time(nullptr));
    if (!context_.store->add(record_)) return refuse("the registration could not be stored");

    const SiteSwitches& sw = context_.switches;
    const std::string_view answer = sw.registration_text ? *sw.registration_text : kSuccess;
    std::vector<std::uint8_t> last(kHeaderSize + answer.size());
    put_header(last.data(), kServiceRegistration, sw.final_kind.value_or(6), sw.fourth_field);
    std::memcpy(last.data() + kHeaderSize, answer.data(), answer.size());
    ExchangeReply reply;
    reply.body = encrypt(last, session_state_);
    if (reply.body.empty()) return refuse("cannot encrypt the last reply");
    reply.action = ExchangeReply::Action::kSendAndEnd;
    ended_ = true;
    outcome_ = "registered";
    return reply;
}

}  // namespace vtapa

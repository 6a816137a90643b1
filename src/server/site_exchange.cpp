// SPDX-License-Identifier: Apache-2.0
// The server side of authentication (port 7033) and registration (port 7034), message by
// message as protocol/messages.cpp lays them out. The server writes third 4 and fourth 0 unless
// told otherwise, and checks neither field on receipt.
#include "server/site_exchange.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "base/calendar.h"
#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"
#include "server/client_key_policy.h"

namespace vtapa {

namespace {

// The largest body each client message may have. Message 1 of authentication carries the
// client identifier and the URL (the client's text fits into 9936 bytes after the header);
// message 3 is sealed into at most 1000 bytes by every client; message 1 of registration
// carries a public key of 2048 bits (under 300 bytes; room is left for odd encodings), and
// message 3 of registration the identifier and the Base64 text of one sealed block.
constexpr std::size_t kMaxAuthenticationRequest = 10000;
constexpr std::size_t kMaxAuthenticationConfirmation = 1000;
constexpr std::size_t kMaxRegistrationRequest = kHeaderSize + 1024;
constexpr std::size_t kMaxRegistrationSubmission = 1024;
constexpr std::size_t kMaxSecret = 256;
constexpr std::size_t kMaxClientIdText = 64;

// The largest plain reply written: far more than any reply holds (a registration text
// given in place of the success word included).
constexpr std::size_t kMaxReply = 64 * 1024;

std::vector<std::uint8_t> keyword_reply(Keyword keyword) {
    auto b = keyword_bytes(keyword);
    return {b.begin(), b.end()};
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
    int n = rsa_seal(plain, out, &key);
    if (n <= 0) return {};
    out.resize(std::size_t(n));
    return out;
}

// Opens sealed with the private key into out (resized to the plain length); false when it
// does not open. The caller bounds its size: each block costs a private-key operation.
bool open_sealed(std::span<const std::uint8_t> sealed, const RsaKey& key, WipedBytes& out) {
    const int k = key.size();
    if (k <= kRsaOaepOverhead || sealed.empty() || sealed.size() % std::size_t(k) != 0)
        return false;
    out = WipedBytes(sealed.size() / std::size_t(k) * std::size_t(k - kRsaOaepOverhead));
    int n = rsa_open(sealed, out.span(), &key);
    if (n < 0) return false;
    WipedBytes exact{std::size_t(n)};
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

// Unset (past every context's workers) on threads that are no worker of a server.
thread_local unsigned t_worker_slot = ~0u;

}  // namespace

bool make_site_context(SiteContext& context, RsaKeyPtr site_key, const ReplyKey& reply_key,
                       const MessageMask& mask, const SiteSwitches& switches, SiteStore* store) {
    if (!site_key || !site_key->has_private()) return false;
    if (!keyed_blowfish(reply_key, context.reply_state.value)) return false;
    context.key_id = site_key_fingerprint(*site_key);
    context.site_key = std::move(site_key);
    context.mask = mask;
    context.switches = switches;
    context.store = store;
    return true;
}

bool add_previous_key(SiteContext& context, RsaKeyPtr previous_key) {
    if (!previous_key || !previous_key->has_private()) return false;
    context.previous_key_id = site_key_fingerprint(*previous_key);
    context.previous_key = std::move(previous_key);
    return true;
}

namespace {

bool copy_key(const RsaKey& key, unsigned count, std::vector<RsaKeyPtr>& out) {
    const PkeyPtr whole = key.pkey(true);
    if (!whole) return false;
    for (unsigned i = 0; i < count; ++i) {
        RsaKeyPtr copy = rsa_key_from_pkey(whole.get());
        if (!copy || !copy->has_private()) return false;
        out.push_back(std::move(copy));
    }
    return true;
}

}  // namespace

bool add_worker_keys(SiteContext& context, unsigned count) {
    if (!context.site_key) return false;
    return copy_key(*context.site_key, count, context.worker_keys) &&
           (!context.previous_key ||
            copy_key(*context.previous_key, count, context.previous_worker_keys));
}

std::string site_key_fingerprint(const RsaKey& key) {
    std::vector<std::uint8_t> blob;
    if (encode_public_blob(key, blob) <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_sha256(), nullptr) || n < 8)
        return {};
    std::string out;
    for (unsigned i = 0; i < 8; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

void set_worker_slot(unsigned slot) {
    t_worker_slot = slot;
}

std::string random_client_id() {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    char text[kClientIdLength + 1];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(text, kClientIdLength);
}

SiteExchange::SiteExchange(const SiteContext& context, SiteService service)
    : context_(context), service_(service) {}

const RsaKey& SiteExchange::site_key() const {
    const auto& own = context_.worker_keys;
    return t_worker_slot < own.size() ? *own[t_worker_slot] : *context_.site_key;
}

const RsaKey* SiteExchange::previous_key() const {
    const auto& own = context_.previous_worker_keys;
    return t_worker_slot < own.size() ? own[t_worker_slot].get() : context_.previous_key.get();
}

bool SiteExchange::open_to_either_key(std::span<const std::uint8_t> sealed, WipedBytes& out) {
    used_previous_key_ = false;
    if (open_sealed(sealed, site_key(), out)) return true;
    const RsaKey* previous = previous_key();
    // A key of another size seals into blocks of another length: open_sealed refuses those.
    if (!previous || !open_sealed(sealed, *previous, out)) return false;
    used_previous_key_ = true;
    return true;
}

// A store that fails is no answer about the client: the maintenance notice declines this
// once and leaves the client's record alone.
ExchangeReply SiteExchange::store_failed(const char* what, const StoreError& error) {
    store_error_ = error;
    ExchangeReply reply;
    if (service_ == SiteService::kAuthentication) {
        ByteWriter notice(kMaxReply);
        write_maintenance_notice(notice, context_.switches.fourth_field);
        reply.body = notice.take();
        return end_with(std::move(reply), what, ExchangeOutcome::kStoreError);
    }
    return refuse(what, ExchangeOutcome::kStoreError);
}

ExchangeReply SiteExchange::refuse(const char* why, ExchangeOutcome kind) {
    ended_ = true;
    outcome_ = why;
    kind_ = kind;
    return {};
}

ExchangeReply SiteExchange::end_with(ExchangeReply reply, const char* what, ExchangeOutcome kind) {
    reply.action = ExchangeReply::Action::kSendAndEnd;
    ended_ = true;
    outcome_ = what;
    kind_ = kind;
    return reply;
}

std::size_t SiteExchange::max_body() const {
    const bool first = received_ == 0;
    if (service_ == SiteService::kAuthentication)
        return first ? kMaxAuthenticationRequest : kMaxAuthenticationConfirmation;
    return first ? kMaxRegistrationRequest : kMaxRegistrationSubmission;
}

StoreUse SiteExchange::next_message_store_use() const {
    const bool first = received_ == 0;
    if (service_ == SiteService::kAuthentication)
        return first ? StoreUse::kLookup : StoreUse::kNone;
    return first ? StoreUse::kNone : StoreUse::kWrite;
}

// Message 2 of either exchange goes sealed to the client's key; the site then waits for
// message 3 unless told to close after this one.
ExchangeReply SiteExchange::seal_second_message(std::span<const std::uint8_t> plain,
                                                const char* what) {
    ExchangeReply reply;
    reply.body = seal(plain, *client_key_);
    if (reply.body.empty()) return refuse((std::string("cannot seal the ") + what).c_str());
    outcome_ = std::string(what) + " sent";
    if (context_.switches.close_after == 2)
        return end_with(std::move(reply), (outcome_ + ", closed as told").c_str(),
                        ExchangeOutcome::kClosedAsTold);
    reply.action = ExchangeReply::Action::kSendAndWait;
    return reply;
}

ExchangeReply SiteExchange::on_message(std::span<std::uint8_t> body) {
    if (next_message_store_use() == StoreUse::kLookup) {
        if (std::optional<ExchangeReply> reply = lookup_first(body)) return std::move(*reply);
        const StoreLookup found = context_.store->find(client_id_, record_);
        return after_lookup(found, last_store_error());
    }
    if (ended_) return refuse("message after the end of the exchange");
    if (body.size() > max_body()) return refuse("message too long");
    const int message = received_ == 0 ? 1 : 3;
    ++received_;
    if (context_.switches.close_after == message) {
        return refuse(message == 1 ? "closed on message 1 as told" : "closed on message 3 as told",
                      ExchangeOutcome::kClosedAsTold);
    }
    // Message 1 of authentication went by lookup_first() above.
    if (service_ == SiteService::kAuthentication) return authentication_confirmation(body);
    return message == 1 ? registration_request(body) : registration_submission(body);
}

std::optional<ExchangeReply> SiteExchange::lookup_first(std::span<std::uint8_t> body) {
    if (next_message_store_use() != StoreUse::kLookup)
        return refuse("a lookup out of the exchange's order");
    if (body.size() > max_body()) return refuse("message too long");
    ++received_;
    if (context_.switches.close_after == 1)
        return refuse("closed on message 1 as told", ExchangeOutcome::kClosedAsTold);
    message_mask(body, context_.mask);
    const auto request = read_authentication_request(body);
    if (!request.message) return refuse(request.refusal);
    const std::string_view id = request.message->client_id;
    if (id.empty() || id.size() > kMaxClientIdText || !printable(id))
        return refuse("malformed client identifier");
    client_id_.assign(id);

    const SiteSwitches& sw = context_.switches;
    ExchangeReply reply;
    reply.action = ExchangeReply::Action::kSendAndEnd;
    const bool enabled_for_client =
        std::find(sw.enabled_for.begin(), sw.enabled_for.end(), client_id_) != sw.enabled_for.end();
    if (sw.first == SiteSwitches::First::kMaintenance) {
        ByteWriter notice(kMaxReply);
        write_maintenance_notice(notice, sw.fourth_field);
        reply.body = notice.take();
        return end_with(std::move(reply), "maintenance notice", ExchangeOutcome::kNotice);
    }
    if (sw.first == SiteSwitches::First::kUnsupported) {
        reply.body = keyword_reply(Keyword::kClientUnsupported);
        return end_with(std::move(reply), "client unsupported", ExchangeOutcome::kNotice);
    }
    if (sw.first == SiteSwitches::First::kEnabled || enabled_for_client) {
        reply.body = keyword_reply(Keyword::kEnabled);
        return end_with(std::move(reply), "enabled", ExchangeOutcome::kNotice);
    }
    if (sw.first == SiteSwitches::First::kNoRecord) {
        reply.body = keyword_reply(Keyword::kNoRecord);
        return end_with(std::move(reply), "no record, as told", ExchangeOutcome::kNotice);
    }

    // A client without a site record is told the site takes part, which it reads as "not
    // registered". So is a client whose record the store does not know (revoked, or
    // registered after the backup the store was restored from): it then drops its stale
    // record and reads "not registered", so that registering again makes a record it uses.
    if (client_id_ == kNoClientId) {
        reply.body = keyword_reply(Keyword::kEnabled);
        return end_with(std::move(reply), "enabled for a client without a record",
                        ExchangeOutcome::kNoRecord);
    }
    lookup_wanted_ = true;
    return std::nullopt;
}

ExchangeReply SiteExchange::lookup_done(FetchedRow& fetched) {
    if (!lookup_wanted_) return refuse("a lookup out of the exchange's order");
    if (fetched.result != StoreLookup::kFound) return after_lookup(fetched.result, fetched.error);
    const StoreLookup opened = context_.store->open_row(client_id_, fetched.row, record_);
    return after_lookup(opened, last_store_error());
}

ExchangeReply SiteExchange::after_lookup(StoreLookup found, const StoreError& error) {
    lookup_wanted_ = false;
    const SiteSwitches& sw = context_.switches;
    ExchangeReply reply;
    switch (found) {
        case StoreLookup::kError:
            return store_failed("maintenance notice: the store cannot give the registration",
                                error);
        case StoreLookup::kMissing:
            reply.body = keyword_reply(Keyword::kEnabled);
            return end_with(std::move(reply), "enabled for a client the store does not know",
                            ExchangeOutcome::kUnknownClient);
        case StoreLookup::kFound:
            break;
    }
    if (decode_public_blob(record_.public_blob, client_key_) != 1)
        return refuse("the stored public key does not decode");
    if (RAND_bytes(session_key_.data(), int(session_key_.size())) != 1)
        return refuse("no random session key");

    ByteWriter plain(kSessionKeyMessageSize);
    write_session_key_message(plain, sw.second_kind.value_or(kAuthenticationSessionKey.kind),
                              sw.fourth_field, session_key_);
    return seal_second_message(plain.written(), "session key");
}

ExchangeReply SiteExchange::authentication_confirmation(std::span<std::uint8_t> body) {
    WipedBytes plain;
    if (!open_to_either_key(body, plain)) return refuse("message 3 does not open");
    const auto confirmation = read_authentication_confirmation(plain.span());
    if (!confirmation.message) return refuse(confirmation.refusal);
    if (CRYPTO_memcmp(confirmation.message->data(), session_key_.data(), kSessionKeyLength) != 0)
        return refuse("the session key was not echoed");

    const SiteSwitches& sw = context_.switches;
    Answer answer = Answer::kSecret;
    WipedBytes sealed;
    const char* what = "secret";
    switch (sw.payload) {
        case SiteSwitches::Payload::kNull:
            answer = Answer::kNull;
            what = "null";
            break;
        case SiteSwitches::Payload::kBadPassword:
            answer = Answer::kBadPassword;
            what = "badpassword";
            break;
        case SiteSwitches::Payload::kSecret:
        case SiteSwitches::Payload::kWrongSecret: {
            WipedBytes secret(record_.secret.size() + 1);  // with its zero byte
            std::memcpy(secret.data(), record_.secret.data(), record_.secret.size());
            if (sw.payload == SiteSwitches::Payload::kWrongSecret) {
                secret.data()[0] = secret.data()[0] == 'x' ? 'y' : 'x';
                what = "a wrong secret";
            }
            sealed = WipedBytes(encrypt(secret.span(), context_.reply_state.value));
            if (sealed.empty()) return refuse("cannot encrypt the secret");
            break;
        }
    }

    ByteWriter last(kMaxReply);
    write_authentication_answer(last, sw.final_kind.value_or(kAuthenticationAnswer.kind),
                                sw.fourth_field, sw.status, answer, sealed.span());
    if (!last.ok()) return refuse("the last reply does not fit");
    if (!keyed_blowfish(session_key_, session_state_.value))
        return refuse("session key setup failed");
    ExchangeReply reply;
    reply.body = encrypt(last.written(), session_state_.value);
    if (reply.body.empty()) return refuse("cannot encrypt the last reply");
    if (context_.uses)
        context_.uses->note(client_id_, unix_seconds_now(),
                            used_previous_key_ ? context_.previous_key_id : context_.key_id);
    return end_with(std::move(reply),
                    (std::string("answered status ") + sw.status + " with " + what +
                     (used_previous_key_ ? " (sealed to the previous key)" : ""))
                        .c_str(),
                    ExchangeOutcome::kAnswered);
}

ExchangeReply SiteExchange::registration_request(std::span<std::uint8_t> body) {
    message_mask(body, context_.mask);
    const auto request = read_registration_request(body);
    if (!request.message) return refuse(request.refusal);
    const std::span<const std::uint8_t> blob = *request.message;
    if (blob.empty()) return refuse("no public key blob");
    // Kept as we encode it, never as sent.
    std::optional<std::vector<std::uint8_t>> canonical = canonical_client_blob(blob, client_key_);
    if (!canonical) return refuse("not a 2048-bit public key with exponent 3, 17 or 65537");

    client_id_ = random_client_id();
    if (client_id_.empty() || RAND_bytes(session_key_.data(), int(session_key_.size())) != 1)
        return refuse("no random identifier or session key");
    record_.client_id = client_id_;
    record_.public_blob = std::move(*canonical);

    const SiteSwitches& sw = context_.switches;
    ByteWriter plain(kRegistrationIssueSize);
    write_registration_issue(plain, sw.second_kind.value_or(kRegistrationIssue.kind),
                             sw.fourth_field, client_id_, session_key_);
    return seal_second_message(plain.written(), "identifier and session key");
}

ExchangeReply SiteExchange::registration_submission(std::span<std::uint8_t> body) {
    if (!keyed_blowfish(session_key_, session_state_.value))
        return refuse("session key setup failed");
    WipedBytes plain(body.size());
    std::size_t length = 0;
    if (blowfish_decrypt_buffer(body, plain.span(), length, session_state_.value) != 1)
        return refuse("message 3 does not decrypt");
    const auto submission = read_registration_submission(plain.first(length), client_id_);
    if (!submission.message) return refuse(submission.refusal);

    const std::string_view encoded = *submission.message;
    // Exactly one block of the site key, in exactly its Base64 length: a spliced secret
    // would cost a private-key operation a block, and a padded one is not what a client
    // sends.
    std::size_t block = std::size_t(context_.site_key->size());
    if (encoded.size() != base64_encoded_size(block) && context_.previous_key)
        block = std::size_t(context_.previous_key->size());
    if (encoded.size() != base64_encoded_size(block))
        return refuse("the sealed secret is not one block");
    WipedBytes sealed(encoded.size() / 4 * 3);
    const std::size_t sealed_length = base64_decode(encoded, sealed.span());
    if (sealed_length != block) return refuse("the sealed secret is not one block");
    WipedBytes opened;
    if (!open_to_either_key(sealed.first(sealed_length), opened))
        return refuse("the sealed secret does not open with the site key");
    WipedBytes secret(opened.size());
    std::size_t secret_length = 0;
    if (blowfish_decrypt_buffer(opened.span(), secret.span(), secret_length,
                                context_.reply_state.value) != 1)
        return refuse("the secret does not decrypt with the reply key");
    std::string_view secret_text = as_text(secret.first(secret_length));
    secret_text = secret_text.substr(0, secret_text.find('\0'));
    // A wrong reply key gives bytes, not the printable text every client makes.
    if (secret_text.empty() || secret_text.size() > kMaxSecret || !printable(secret_text))
        return refuse("the secret is not printable text (another reply key?)");

    record_.secret.assign(secret_text);
    record_.registered_at = unix_seconds_now();
    if (!context_.store->add(record_))
        return store_failed("the registration could not be stored", last_store_error());
    if (context_.uses)
        context_.uses->note(client_id_, record_.registered_at,
                            used_previous_key_ ? context_.previous_key_id : context_.key_id);

    const SiteSwitches& sw = context_.switches;
    ByteWriter last(kMaxReply);
    write_registration_result(last, sw.final_kind.value_or(kRegistrationResult.kind),
                              sw.fourth_field, sw.registration_text);
    if (!last.ok()) return refuse("the last reply does not fit");
    ExchangeReply reply;
    reply.body = encrypt(last.written(), session_state_.value);
    if (reply.body.empty()) return refuse("cannot encrypt the last reply");
    return end_with(std::move(reply), "registered", ExchangeOutcome::kRegistered);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A client for the site server's tests, built from the same pieces the library's exchanges
// use (the message writers and readers, mask, envelope, Blowfish), so the tests speak the
// client's bytes without going through the library's exports.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "crypto/blowfish.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"
#include "protocol/reply_key.h"
#include "protocol/shared_keys.h"

#include "sealed_bytes.h"

namespace vtapa::test {

using Bytes = std::vector<std::uint8_t>;
using SessionKey = std::array<std::uint8_t, 56>;

struct Issued {
    std::string client_id;
    SessionKey session_key{};
};

// What the last authentication reply carried after the status digit: "null",
// "badpassword", or the secret it decrypted to under the reply key.
struct FinalAnswer {
    char status = 0;
    std::string answer;
};

// The bytes a writer of protocol/messages.h lays out.
template <class Write>
Bytes written(Write&& write) {
    ByteWriter w(1 << 16);
    write(w);
    return w.take();
}

struct TestClient {
    const RsaKey* key = nullptr;       // both halves
    Bytes public_blob;                 // as "edatpuk.ktd" holds it
    const RsaKey* site_key = nullptr;  // the public half is what the client uses
    ReplyKey reply_key{};
    MessageMask mask = default_message_mask();

    Bytes registration_request() const {
        Bytes body = written([&](ByteWriter& w) { write_registration_request(w, public_blob); });
        message_mask(body, mask);
        return body;
    }

    // A whole issue only: the tests' server always sends all 159 bytes.
    std::optional<Issued> open_registration_reply(std::span<const std::uint8_t> body) const {
        auto plain = open_with(*key, body);
        Issued out;
        if (!plain || plain->size() < kRegistrationIssueSize ||
            !read_registration_issue(*plain, out.client_id, out.session_key))
            return std::nullopt;
        return out;
    }

    // The secret and its zero byte under the reply key, sealed to the site, in Base64 after
    // the identifier; encrypted under the session key.
    Bytes registration_submission(const Issued& issued, std::string_view secret) const {
        Bytes with_zero = join({}, secret);
        with_zero.push_back(0);
        Bytes sealed = seal_to(*site_key, blowfish_encrypt(reply_key, with_zero));
        return blowfish_encrypt(issued.session_key, written([&](ByteWriter& w) {
                                    write_registration_submission(w, issued.client_id, sealed);
                                }));
    }

    // The text after a (2, 6) header; nullopt when the reply is not that.
    std::optional<std::string> registration_answer(const Issued& issued,
                                                   std::span<const std::uint8_t> body) const {
        auto plain = blowfish_decrypt(issued.session_key, Bytes(body.begin(), body.end()));
        if (!plain || check_header(*plain, kRegistrationResult, kFourthLimit) != HeaderCheck::kFits)
            return std::nullopt;
        return std::string(as_text(std::span(*plain).subspan(kHeaderSize)));
    }

    Bytes authentication_request(std::string_view client_id, std::string_view url) const {
        Bytes body =
            written([&](ByteWriter& w) { write_authentication_request(w, client_id, url); });
        message_mask(body, mask);
        return body;
    }

    std::optional<SessionKey> open_authentication_reply(std::span<const std::uint8_t> body) const {
        auto plain = open_with(*key, body);
        if (!plain) return std::nullopt;
        auto session_key = read_session_key_message(*plain);
        if (!session_key) return std::nullopt;
        SessionKey k;
        std::copy(session_key->begin(), session_key->end(), k.begin());
        return k;
    }

    Bytes authentication_confirmation(const SessionKey& session_key, std::string_view url) const {
        return seal_to(*site_key, written([&](ByteWriter& w) {
            write_authentication_confirmation(w, session_key, url);
        }));
    }

    std::optional<FinalAnswer> final_answer(const SessionKey& session_key,
                                            std::span<const std::uint8_t> body) const {
        auto plain = blowfish_decrypt(session_key, Bytes(body.begin(), body.end()));
        if (!plain) return std::nullopt;
        auto answer = read_authentication_answer(*plain);
        if (!answer) return std::nullopt;
        FinalAnswer out;
        out.status = char((*plain)[kHeaderSize]);
        if (answer->answer != Answer::kSecret) {
            out.answer.assign(as_text(answer->encrypted_secret));
            return out;
        }
        auto secret = blowfish_decrypt(
            reply_key, Bytes(answer->encrypted_secret.begin(), answer->encrypted_secret.end()));
        if (!secret || secret->empty()) return std::nullopt;
        std::string_view text = as_text(*secret);
        out.answer.assign(text.substr(0, text.find('\0')));
        return out;
    }
};

}  // namespace vtapa::test

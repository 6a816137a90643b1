// A client for the site server's tests, built from the same pieces the library's exchanges
// use (header, mask, envelope, Blowfish, Base64), so the tests speak the client's bytes
// without going through the library's exports.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "settings/built_in_values.h"
#include "wapa/reply_key.h"
#include "wapa/transport.h"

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

struct TestClient {
    const RsaKey* key = nullptr;       // both halves
    Bytes public_blob;                 // as "edatpuk.ktd" holds it
    const RsaKey* site_key = nullptr;  // the public half is what the client uses
    ReplyKey reply_key{};
    MessageMask mask = default_message_mask();

    Bytes registration_request() const {
        Bytes body = join(header(2, 1), public_blob);
        message_mask(body, mask);
        return body;
    }

    std::optional<Issued> open_registration_reply(std::span<const std::uint8_t> body) const {
        auto plain = open_with(*key, body);
        if (!plain || plain->size() < 120 || check_header(*plain, 2, 2, 4) != 1 ||
            plain->size() < 159)
            return std::nullopt;
        Issued out;
        out.client_id.assign(reinterpret_cast<const char*>(plain->data() + 64), 38);
        std::memcpy(out.session_key.data(), plain->data() + 103, 56);
        return out;
    }

    // The secret and its zero byte under the reply key, sealed to the site, in Base64 after
    // the identifier; encrypted under the session key.
    Bytes registration_submission(const Issued& issued, std::string_view secret) const {
        Bytes with_zero = join({}, secret);
        with_zero.push_back(0);
        Bytes sealed = seal_to(*site_key, blowfish_encrypt(reply_key, with_zero));
        std::string text(base64_encoded_size(sealed.size()), '\0');
        text.resize(base64_encode(sealed, text));
        Bytes plain = join(header(2, 5), issued.client_id + " " + text);
        return blowfish_encrypt(issued.session_key, plain);
    }

    // The text after a (2, 6) header; nullopt when the reply is not that.
    std::optional<std::string> registration_answer(const Issued& issued,
                                                   std::span<const std::uint8_t> body) const {
        auto plain = blowfish_decrypt(issued.session_key, Bytes(body.begin(), body.end()));
        if (!plain || check_header(*plain, 2, 6, 4) != 1) return std::nullopt;
        return std::string(as_text(std::span(*plain).subspan(64)));
    }

    Bytes authentication_request(std::string_view client_id, std::string_view url) const {
        Bytes body = join(header(1, 1), std::string(client_id) + " " + std::string(url));
        body.push_back(0);
        message_mask(body, mask);
        return body;
    }

    std::optional<SessionKey> open_authentication_reply(std::span<const std::uint8_t> body) const {
        auto plain = open_with(*key, body);
        if (!plain || plain->size() < 120 || check_header(*plain, 1, 2, 4) == 0)
            return std::nullopt;
        SessionKey k;
        std::memcpy(k.data(), plain->data() + 64, 56);
        return k;
    }

    Bytes authentication_confirmation(const SessionKey& session_key, std::string_view url) const {
        Bytes plain = join(join(header(1, 3), session_key), " " + std::string(url));
        return seal_to(*site_key, plain);
    }

    std::optional<FinalAnswer> final_answer(const SessionKey& session_key,
                                            std::span<const std::uint8_t> body) const {
        auto plain = blowfish_decrypt(session_key, Bytes(body.begin(), body.end()));
        if (!plain || plain->size() <= 67) return std::nullopt;
        Bytes payload(plain->begin() + 64, plain->end());
        FinalAnswer out;
        out.status = char(payload[0]);
        std::string_view rest = as_text(std::span(payload).subspan(2));
        if (rest.substr(0, 4) == "null" || rest.substr(0, 11) == "badpassword") {
            out.answer.assign(rest);
            return out;
        }
        auto secret = blowfish_decrypt(reply_key, Bytes(payload.begin() + 2, payload.end()));
        if (!secret || secret->empty()) return std::nullopt;
        std::string_view text = as_text(*secret);
        out.answer.assign(text.substr(0, text.find('\0')));
        return out;
    }
};

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// The messages both ends of an exchange make, for tests that play one end themselves: the
// header, the RSA envelope to a key and back, and Blowfish under a session or reply key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "crypto/blowfish.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"

namespace vtapa::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) {
    auto b = as_bytes(s);
    return {b.begin(), b.end()};
}
inline Bytes join(Bytes a, std::span<const std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes join(Bytes a, std::string_view b) {
    return join(std::move(a), as_bytes(b));
}

// The header of a message: service, kind, third field 4 and fourth.
inline Bytes header(std::uint32_t service, std::uint32_t kind, std::uint32_t fourth = 0) {
    Bytes h(kHeaderSize);
    build_header(std::span<std::uint8_t, kHeaderSize>(h.data(), kHeaderSize), service, kind, 4,
                 fourth);
    return h;
}

// A bare keyword of the site, and its maintenance notice.
inline Bytes keyword(Keyword k) {
    auto b = keyword_bytes(k);
    return {b.begin(), b.end()};
}
inline std::string keyword_text(Keyword k) {
    return std::string(as_text(keyword_bytes(k)));
}
inline Bytes maintenance_notice(std::uint32_t fourth = 0) {
    ByteWriter w(kHeaderSize + 64);
    write_maintenance_notice(w, fourth);
    return w.take();
}

inline Bytes seal_to(const RsaKey& key, std::span<const std::uint8_t> plain) {
    const std::size_t k = std::size_t(key.size());
    Bytes out((plain.size() / (k - 42) + 1) * k);
    const int n = rsa_seal(plain, out, &key);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

inline std::optional<Bytes> open_with(const RsaKey& key, std::span<const std::uint8_t> sealed) {
    Bytes out(sealed.size() + 1);
    const int n = rsa_open(sealed, out, &key);
    if (n < 0) return std::nullopt;
    out.resize(std::size_t(n));
    return out;
}

inline Bytes blowfish_encrypt(std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> plain) {
    BlowfishState st;
    blowfish_key_setup(key, st);
    Bytes out(plain.size() + 8);
    std::size_t n = 0;
    blowfish_encrypt_buffer(plain, out, n, st);
    out.resize(n);
    return out;
}

inline std::optional<Bytes> blowfish_decrypt(std::span<const std::uint8_t> key, Bytes data) {
    BlowfishState st;
    blowfish_key_setup(key, st);
    Bytes out(data.size());
    std::size_t n = 0;
    if (blowfish_decrypt_buffer(data, out, n, st) != 1) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace vtapa::test

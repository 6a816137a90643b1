// The sealing both ends of an exchange do, for tests that play one end themselves: the RSA
// envelope to a key and back, and Blowfish under a session or reply key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/rsa_envelope.h"

namespace vtapa::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes seal_to(const RsaKey& key, std::span<const std::uint8_t> plain) {
    const std::size_t k = std::size_t(key.size());
    Bytes out((plain.size() / (k - 42) + 1) * k);
    const int n = rsa_envelope(plain, out, 0, &key);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

inline std::optional<Bytes> open_with(const RsaKey& key, std::span<const std::uint8_t> sealed) {
    Bytes out(sealed.size() + 1);
    const int n = rsa_envelope(sealed, out, 1, &key);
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

// SPDX-License-Identifier: Apache-2.0
// Ed25519 signatures (RFC 8032) through OpenSSL's EVP_PKEY interface: the check of a
// signature against a raw 32-byte public key, and the identifier a key is known by.
// Making keys and signing are the producer's (src/producer/update_signing_key.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vtapa {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Whether signature is key's signature of message (pure Ed25519, no prehash, no context).
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);

// A key's identifier: the first 8 bytes of the SHA-256 digest of the raw public key, as 16
// lower-case hexadecimal digits. Empty only when no digest could be made.
inline constexpr std::size_t kKeyIdLength = 16;
std::string ed25519_key_id(const Ed25519PublicKey& key);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The RSA envelope: data of any length sealed block by block with RSAES-OAEP (SHA-1, MGF1
// with SHA-1, empty label). k = modulus bytes, c = k - 42 plain bytes per block; L plain
// bytes give floor(L / c) + 1 blocks (when L is a multiple of c, the last block seals an
// empty chunk).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/rsa_key.h"

namespace vtapa {

// OAEP with SHA-1 spends 2 * 20 + 2 bytes of every block on padding; a modulus of no more
// bytes carries nothing.
inline constexpr int kRsaOaepOverhead = 42;

// Seals in with the public part of key into out. The bytes written, or -1 (also for a null
// key, or one without a modulus). Nothing is written when the capacity (out.size(), at most
// INT32_MAX) is too small.
int rsa_seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const RsaKey* key);
// Opens in with the private part of key into out; the results as for rsa_seal.
int rsa_open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const RsaKey* key);

// 1 when the masked private blob and the public blob hold one key pair, else 0.
int check_key_pair(std::span<const std::uint8_t> masked_private_blob,
                   std::span<const std::uint8_t> public_blob, const std::uint8_t mask[16]);

// Feeds the seed bytes to the random generator, then makes a key with the given bits and
// public exponent 17; null on failure.
RsaKeyPtr generate_key_pair(int bits, std::span<const std::uint8_t> seed);

}  // namespace vtapa

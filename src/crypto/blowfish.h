// SPDX-License-Identifier: Apache-2.0
// Blowfish with the halves of a block read little-endian, and the padded buffer format.
//
// Encrypted buffer, n plain bytes, p = (8 - ((n + 1) mod 8)) mod 8:
//   offset 0      1 byte   pad count p
//   offset 1      p bytes  zero
//   offset 1 + p  n bytes  the plain data
// the whole (a multiple of 8, at most n + 8 bytes) enciphered block by block (ECB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vtapa {

struct BlowfishState {
    std::uint32_t p[18];
    std::uint32_t s[1024];  // S-box k at entries 256k .. 256k + 255
};

// Key setup; the key length is used as a 16-bit count, and bytes past the 72nd are never
// used. Low 16 bits of the result: 0 on success, 0xFFFF on failure (an empty key, or a
// count of 0 after the cut to 16 bits).
std::uint32_t blowfish_key_setup(std::span<const std::uint8_t> key, BlowfishState& st);
// The key setup as its callers use it: true when st is keyed, false when the low 16 bits of
// the status report a failure.
bool keyed_blowfish(std::span<const std::uint8_t> key, BlowfishState& st);

// Encrypts plain into out in the padded format; length receives the encrypted length.
// 1 on success; 0 when out holds fewer than the encrypted length (nothing written).
int blowfish_encrypt_buffer(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                            std::size_t& length, const BlowfishState& st);

// Decrypts data in place (it then holds the padded plain text) and copies the plain bytes
// into out; length receives their count. 0, with length 0, when data's size is not a
// multiple of 8, when the pad count leaves no data byte, or when out is too small.
int blowfish_decrypt_buffer(std::span<std::uint8_t> data, std::span<std::uint8_t> out,
                            std::size_t& length, const BlowfishState& st);

// Whole blocks in place, ECB, several blocks interleaved. size should be a multiple of 8;
// the bytes of a last partial block are left as they are.
void blowfish_encrypt_blocks(std::span<std::uint8_t> data, const BlowfishState& st);
void blowfish_decrypt_blocks(std::span<std::uint8_t> data, const BlowfishState& st);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// MD5 (RFC 1321) and the helpers the library digests texts and files with.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vtapa {

struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2];  // bits mod 2^64, low word first
    std::uint8_t buffer[64];
};

using Md5Digest = std::array<std::uint8_t, 16>;

void md5_init(Md5Context& ctx);
void md5_update(Md5Context& ctx, std::span<const std::uint8_t> data);
// Writes the digest and clears the whole context.
void md5_final(std::uint8_t digest[16], Md5Context& ctx);

// Digest of a NUL-terminated text, the NUL not included.
void md5_text(const char* text, std::uint8_t digest[16]);
// Digest of bytes in one call.
Md5Digest md5_bytes(std::span<const std::uint8_t> data);
// 1 with the digest of the file's content; 0 when it does not open or is not a regular file
// (digest untouched).
int md5_file(const char* path, std::uint8_t digest[16]);

}  // namespace vtapa

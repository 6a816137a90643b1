// SPDX-License-Identifier: Apache-2.0
// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: of bytes, and of a regular file read
// in pieces, with its size; and the lower-case hexadecimal text that digests are written in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_layer.h"

namespace vtapa {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// nullopt only when OpenSSL cannot give a digest context.
std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> data);

struct FileDigest {
    std::uint64_t size = 0;
    Sha256Digest digest{};
};
// The digest of the regular file at path (a link followed only when links says so, as the
// file layer reads); nullopt when it cannot be opened or read, or holds more than max_bytes.
std::optional<FileDigest> sha256_file(const std::string& path, std::uint64_t max_bytes,
                                      Links links = Links::kRefused);

// "00ff..." for the bytes, two lower-case digits each.
std::string hex_text(std::span<const std::uint8_t> bytes);
// The bytes of exactly out.size() * 2 hexadecimal digits (either case); false otherwise, with
// out cleared.
bool hex_bytes(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vtapa

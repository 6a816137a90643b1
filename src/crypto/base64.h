// SPDX-License-Identifier: Apache-2.0
// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vtapa {

// Characters needed for n bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_encoded_size(std::size_t n) {
    return (n + 2) / 3 * 4;
}

// Writes the text (no terminating NUL) and gives its length; 0 when out is too small.
std::size_t base64_encode(std::span<const std::uint8_t> data, std::span<char> out);

// Gives the number of bytes produced, 0 on failure. Each group of four characters writes
// three bytes, so out must hold 3 * length / 4 bytes; the result is that less one for a
// final "=" and less two for a final "==". "=" counts as the value 0 wherever it stands.
// A text whose length is not a multiple of 4 writes "Size is not in multiple of 4 bytes.\n"
// to standard error and gives 0. A character outside the alphabet (and not "=") is refused:
// the result is 0 and the bytes written are cleared. An output too small gives 0 as well,
// with no message and nothing written. An empty text gives 0.
std::size_t base64_decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vtapa

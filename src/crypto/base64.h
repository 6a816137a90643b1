// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vtapa {

// Characters needed for n bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the text (no terminating NUL) and gives its length; 0 when out is too small.
std::size_t base64_encode(std::span<const std::uint8_t> data, std::span<char> out);

// Gives the number of bytes produced, 0 on failure. A text whose length is not a multiple
// of 4 writes "Size is not in multiple of 4 bytes.\n" to standard error and gives 0; so
// does an output too small for 3 * length / 4 bytes (without the message).
std::size_t base64_decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vtapa

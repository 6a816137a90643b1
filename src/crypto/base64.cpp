// SPDX-License-Identifier: Apache-2.0
#include "crypto/base64.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace vtapa {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for every 12-bit value, so three bytes become four characters with two
// lookups.
constexpr std::array<char, 8192> make_pairs() {
    std::array<char, 8192> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}
constexpr auto kPairs = make_pairs();

// For each character position in a group of four, the character's 6-bit value already
// shifted into place in a 24-bit group; characters outside the alphabet set bit 24.
// "=" counts as 0.
constexpr std::uint32_t kBad = 1u << 24;
using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable make_decode(int shift) {
    DecodeTable t{};
    for (auto& v : t) v = kBad;
    for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
    t[static_cast<unsigned char>('=')] = 0;
    return t;
}
constexpr DecodeTable kD0 = make_decode(18);
constexpr DecodeTable kD1 = make_decode(12);
constexpr DecodeTable kD2 = make_decode(6);
constexpr DecodeTable kD3 = make_decode(0);

inline std::uint32_t group(const unsigned char* s) {
    return kD0[s[0]] | kD1[s[1]] | kD2[s[2]] | kD3[s[3]];
}

}  // namespace

std::size_t base64_encode(std::span<const std::uint8_t> data, std::span<char> out) {
    const std::size_t n = data.size();
    const std::size_t need = base64_encoded_size(n);
    if (out.size() < need) return 0;
    const std::uint8_t* in = data.data();
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v =
            std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
    }
    if (n - i == 1) {
        const std::uint32_t v = in[i];
        o[0] = kAlphabet[v >> 2];
        o[1] = kAlphabet[(v & 3) << 4];
        o[2] = '=';
        o[3] = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t(in[i]) << 8 | in[i + 1];
        o[0] = kAlphabet[v >> 10];
        o[1] = kAlphabet[(v >> 4) & 63];
        o[2] = kAlphabet[(v & 15) << 2];
        o[3] = '=';
    }
    return need;
}

std::size_t base64_decode(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t len = text.size();
    if (len % 4 != 0) {
        // Standard output belongs to the host; the note goes to standard error.
        std::fputs("Size is not in multiple of 4 bytes.\n", stderr);
        return 0;
    }
    if (len == 0) return 0;
    const std::size_t written = len / 4 * 3;
    if (out.size() < written) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::uint32_t bad = 0;
    std::size_t g = 0;
    const std::size_t groups = len / 4;
    // Two groups at a time; one check of the accumulated bad bits at the end keeps the loop
    // free of branches.
    for (; g + 2 <= groups; g += 2, s += 8, o += 6) {
        const std::uint32_t a = group(s), b = group(s + 4);
        bad |= a | b;
        o[0] = static_cast<std::uint8_t>(a >> 16);
        o[1] = static_cast<std::uint8_t>(a >> 8);
        o[2] = static_cast<std::uint8_t>(a);
        o[3] = static_cast<std::uint8_t>(b >> 16);
        o[4] = static_cast<std::uint8_t>(b >> 8);
        o[5] = static_cast<std::uint8_t>(b);
    }
    if (g < groups) {
        const std::uint32_t a = group(s);
        bad |= a;
        o[0] = static_cast<std::uint8_t>(a >> 16);
        o[1] = static_cast<std::uint8_t>(a >> 8);
        o[2] = static_cast<std::uint8_t>(a);
    }
    if (bad & kBad) {
        std::memset(out.data(), 0, written);
        return 0;
    }
    std::size_t result = written;
    if (text[len - 1] == '=') result -= text[len - 2] == '=' ? 2 : 1;
    return result;
}

}  // namespace vtapa

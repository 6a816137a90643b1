// SPDX-License-Identifier: Apache-2.0
// One Blowfish block, written plainly from the cipher's description (sixteen rounds of the
// F function over a keyed state's P-array and S-boxes), for the tests that hold the library's
// interleaved block code against code of their own. Each half is a 32-bit word; the library
// reads it from bytes little-endian.
#pragma once

#include <cstdint>
#include <utility>

#include "crypto/blowfish.h"

namespace vtapa::test {

inline std::uint32_t blowfish_f(const BlowfishState& st, std::uint32_t x) {
    const std::uint32_t a = st.s[x >> 24], b = st.s[256 + ((x >> 16) & 0xFF)];
    const std::uint32_t c = st.s[512 + ((x >> 8) & 0xFF)], d = st.s[768 + (x & 0xFF)];
    return ((a + b) ^ c) + d;
}

inline void blowfish_encrypt_block(std::uint32_t& left, std::uint32_t& right,
                                   const BlowfishState& st) {
    std::uint32_t l = left, r = right;
    for (int i = 0; i < 16; ++i) {
        l ^= st.p[i];
        r ^= blowfish_f(st, l);
        std::swap(l, r);
    }
    std::swap(l, r);
    r ^= st.p[16];
    l ^= st.p[17];
    left = l;
    right = r;
}

inline void blowfish_decrypt_block(std::uint32_t& left, std::uint32_t& right,
                                   const BlowfishState& st) {
    std::uint32_t l = left, r = right;
    for (int i = 17; i > 1; --i) {
        l ^= st.p[i];
        r ^= blowfish_f(st, l);
        std::swap(l, r);
    }
    std::swap(l, r);
    r ^= st.p[1];
    l ^= st.p[0];
    left = l;
    right = r;
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// Blowfish buffer decryption of any bytes under a fixed key: a failure gives length 0, a
// success leaves data behind the pad, and when the pad is the one the encryption writes,
// encrypting the result gives the input back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/blowfish.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vtapa::BlowfishState* state = [] {
        static vtapa::BlowfishState st;
        static const std::uint8_t key[56] = {0x5a, 0x17, 0xc3, 0x88, 0x01, 0xfe, 0x42, 0x9d};
        vtapa::blowfish_key_setup(key, st);
        return &st;
    }();
    std::vector<std::uint8_t> padded(data, data + size), out(size), again(size + 8);
    std::size_t length = 99;
    if (!vtapa::blowfish_decrypt_buffer(padded, out, length, *state)) {
        if (length != 0) __builtin_trap();
        return 0;
    }
    const std::size_t pad = padded[0];
    if (length == 0 || length + pad + 1 != size) __builtin_trap();
    std::size_t again_length = 0;
    if (vtapa::blowfish_encrypt_buffer(std::span(out).first(length), again, again_length, *state) !=
        1)
        __builtin_trap();
    const bool canonical = pad == (8 - (length + 1) % 8) % 8 &&
                           std::all_of(padded.begin() + 1, padded.begin() + 1 + pad,
                                       [](std::uint8_t b) { return b == 0; });
    if (canonical && !std::equal(data, data + size, again.begin())) __builtin_trap();
    return 0;
}

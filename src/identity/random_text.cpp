// SPDX-License-Identifier: Apache-2.0
#include "identity/random_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "base/wiped.h"

namespace vtapa {

bool random_printable(std::span<char> out) {
    // 190 is the largest multiple of 95 below 256: bytes from 190 up are drawn again, so
    // every printable code is equally likely.
    constexpr unsigned kCodes = 95;
    constexpr unsigned kLimit = 2 * kCodes;
    Wiped<std::uint8_t[64]> pool;
    std::size_t filled = 0;
    bool ok = true;
    while (filled < out.size()) {
        if (RAND_bytes(pool.value, sizeof pool.value) != 1) {
            ok = false;
            break;
        }
        for (std::uint8_t b : pool.value) {
            if (filled == out.size()) break;
            if (b < kLimit) out[filled++] = static_cast<char>(32 + b % kCodes);
        }
    }
    // The caller's text, wiped only when it could not be made: it keeps it otherwise.
    if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

}  // namespace vtapa

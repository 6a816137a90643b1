// SPDX-License-Identifier: Apache-2.0
#include "identity/random_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

namespace vtapa {

bool random_printable(std::span<char> out) {
    // 190 is the largest multiple of 95 below 256: bytes from 190 up are drawn again, so
    // every printable code is equally likely.
    constexpr unsigned kCodes = 95;
    constexpr unsigned kLimit = 2 * kCodes;
    std::uint8_t pool[64];
    std::size_t filled = 0;
    bool ok = true;
    while (filled < out.size()) {
        if (RAND_bytes(pool, sizeof pool) != 1) {
            ok = false;
            break;
        }
        for (std::uint8_t b : pool) {
            if (filled == out.size()) break;
            if (b < kLimit) out[filled++] = static_cast<char>(32 + b % kCodes);
        }
    }
    OPENSSL_cleanse(pool, sizeof pool);
    if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

}  // namespace vtapa

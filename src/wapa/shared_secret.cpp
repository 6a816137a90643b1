// SPDX-License-Identifier: Apache-2.0
#include "wapa/shared_secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/wiped.h"

namespace vtapa {
namespace {

constexpr unsigned kFirstCode = 32;
constexpr unsigned kCodes = 95;
// The largest multiple of 95 a byte can reach: bytes from here on would favour the first
// 66 codes.
constexpr unsigned kTakenBelow = 2 * kCodes;

}  // namespace

std::size_t secret_characters(std::span<const std::uint8_t> random, std::span<char> out,
                              std::size_t filled) {
    for (std::uint8_t b : random) {
        if (filled >= out.size()) break;
        if (b >= kTakenBelow) continue;
        // Byte 189 gives 32 + 94 = 126, the last code; byte 95 starts again at 32.
        out[filled++] = char(kFirstCode + b % kCodes);
    }
    return filled;
}

bool make_shared_secret(SharedSecret& secret) {
    secret.fill('\0');
    const std::span<char> characters(secret.data(), kSharedSecretLength);
    Wiped<std::uint8_t[64]> random;
    std::size_t filled = 0;
    bool ok = true;
    while (filled < kSharedSecretLength) {
        if (RAND_bytes(random.value, int(sizeof random.value)) != 1) {
            ok = false;
            break;
        }
        filled = secret_characters(random.value, characters, filled);
    }
    // The caller's secret, wiped only when it could not be made: it keeps it otherwise.
    if (!ok) OPENSSL_cleanse(secret.data(), secret.size());
    return ok;
}

}  // namespace vtapa

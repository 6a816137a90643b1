// SPDX-License-Identifier: Apache-2.0
// Two 2048-bit key pairs with exponent 17, made once per test binary (key generation is
// slow), and small helpers over the numbers.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/rsa_envelope.h"
#include "crypto/rsa_key.h"

namespace vtapa::test {

// which: 0 or 1. Null when generation failed (the tests then fail on it).
inline const RsaKey* shared_key(int which) {
    static const std::array<RsaKeyPtr, 2> keys = [] {
        const std::uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return std::array<RsaKeyPtr, 2>{generate_key_pair(2048, seed),
                                        generate_key_pair(2048, seed)};
    }();
    return keys[static_cast<std::size_t>(which)].get();
}

inline std::array<const BignumPtr*, 8> numbers_of(const RsaKey& key) {
    return {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dmp1, &key.dmq1, &key.iqmp};
}

// The first count numbers (n, e, d, p, q, dmp1, dmq1, iqmp) are present in both and equal.
inline bool same_numbers(const RsaKey& a, const RsaKey& b, int count = 8) {
    auto x = numbers_of(a), y = numbers_of(b);
    for (int i = 0; i < count; ++i) {
        const BIGNUM* u = x[static_cast<std::size_t>(i)]->get();
        const BIGNUM* v = y[static_cast<std::size_t>(i)]->get();
        if (!u || !v || BN_cmp(u, v) != 0) return false;
    }
    return true;
}

inline RsaKeyPtr copy_key(const RsaKey& key) {
    auto dup = [](const BignumPtr& b) { return BignumPtr(b ? BN_dup(b.get()) : nullptr); };
    auto out = std::make_unique<RsaKey>();
    out->n = dup(key.n);
    out->e = dup(key.e);
    out->d = dup(key.d);
    out->p = dup(key.p);
    out->q = dup(key.q);
    out->dmp1 = dup(key.dmp1);
    out->dmq1 = dup(key.dmq1);
    out->iqmp = dup(key.iqmp);
    return out;
}

}  // namespace vtapa::test

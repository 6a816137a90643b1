// SPDX-License-Identifier: Apache-2.0
#include "multi_prime_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <vector>

namespace vtapa::bench {
namespace {

constexpr int kModulusBits = 2048;
// This is a prime, so p - 1 shares a factor with it only when it is a multiple of 65537, and
// prime_for seldom has to draw again.
constexpr unsigned long kExponent = 65537;

// OSSL_PARAM_BLD keeps the names' pointers until it makes the parameters.
constexpr const char* kFactorNames[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                        OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
                                        OSSL_PKEY_PARAM_RSA_FACTOR5};
constexpr const char* kExponentNames[] = {
    OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
    OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5};
// One name fewer than there are factors: the first prime has no coefficient, so prime i uses entry
// i - 1.
constexpr const char* kCoefficientNames[] = {
    OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT3, OSSL_PKEY_PARAM_RSA_COEFFICIENT4};

using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslFree<BN_CTX_free>>;

BignumPtr number() {
    return BignumPtr(BN_new());
}

// A prime of bits bits with gcd(p - 1, e) = 1, so that e has an inverse; null on failure.
BignumPtr prime_for(int bits, const BIGNUM* e, BN_CTX* ctx) {
    BignumPtr p = number(), p_minus_1 = number(), g = number();
    if (!p || !p_minus_1 || !g) return nullptr;
    do {
        if (!BN_generate_prime_ex2(p.get(), bits, 0, nullptr, nullptr, nullptr, ctx) ||
            !BN_sub(p_minus_1.get(), p.get(), BN_value_one()) ||
            !BN_gcd(g.get(), p_minus_1.get(), e, ctx))
            return nullptr;
    } while (!BN_is_one(g.get()));
    return p;
}

// count primes for e whose product n has exactly kModulusBits bits; empty when the
// generator fails.
std::vector<BignumPtr> primes_of_modulus(int count, const BIGNUM* e, BIGNUM* n, BN_CTX* ctx) {
    // Primes of the right sizes can still give a product that is too short: the 3-bit primes 5 and
    // 5 make 25, which has five bits, not six. Such a set is dropped whole and new primes are
    // drawn, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<BignumPtr> primes;
        // Clears the product left by the attempt before.
        if (!BN_one(n)) return {};
        int bits_left = kModulusBits;
        for (int i = 0; i < count; ++i) {
            // Dividing what is left by the primes still to come spreads the remainder, so the
            // sizes add up to exactly 2048: three primes get 682, 683 and 683 bits.
            const int bits = bits_left / (count - i);
            bits_left -= bits;
            BignumPtr p = prime_for(bits, e, ctx);
            if (!p || !BN_mul(n, n, p.get(), ctx)) return {};
            primes.push_back(std::move(p));
        }
        if (BN_num_bits(n) == kModulusBits) return primes;
    }
    return {};
}

}  // namespace

// The bounds keep i inside the name tables, which hold five factors. Null is returned for another
// count or when a step fails; otherwise the caller owns the key.
PkeyPtr multi_prime_rsa_key(int count) {
    if (count < 2 || count > 5) return nullptr;
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr e = number(), n = number(), phi = number(), d = number(), t = number();
    if (!ctx || !e || !n || !phi || !d || !t || !BN_set_word(e.get(), kExponent) ||
        !BN_one(phi.get()))
        return nullptr;
    const std::vector<BignumPtr> primes = primes_of_modulus(count, e.get(), n.get(), ctx.get());
    if (primes.size() != std::size_t(count)) return nullptr;
    // phi is the product of all p - 1. With the small primes 3, 5 and 11 it is 2 * 4 * 10 = 80,
    // and for an exponent of 3 the inverse d would be 27, as 3 * 27 = 81.
    for (const BignumPtr& p : primes)
        if (!BN_sub(t.get(), p.get(), BN_value_one()) ||
            !BN_mul(phi.get(), phi.get(), t.get(), ctx.get()))
            return nullptr;
    if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) return nullptr;

    // The factors, their exponents d mod (p - 1), and the coefficients: the second prime's
    // inverse modulo the first, then each further prime's inverse of the product before it.
    std::vector<BignumPtr> kept;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()))
        return nullptr;
    // Holds the product of the primes already handled; it starts as the first prime because the
    // loop does not multiply that one in.
    BignumPtr before = number();
    if (!before || !BN_copy(before.get(), primes[0].get())) return nullptr;
    for (int i = 0; i < count; ++i) {
        const BIGNUM* p = primes[std::size_t(i)].get();
        BignumPtr exponent = number(), coefficient = number();
        // In the same small example, d = 27 gives the exponents 27 mod 2 = 1, 27 mod 4 = 3 and 27
        // mod 10 = 7.
        if (!exponent || !coefficient || !BN_sub(t.get(), p, BN_value_one()) ||
            !BN_mod(exponent.get(), d.get(), t.get(), ctx.get()))
            return nullptr;
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), kFactorNames[i], p) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), kExponentNames[i], exponent.get()))
            return nullptr;
        // The second prime is inverted modulo the first, while later ones serve as the modulus
        // themselves. For 3, 5 and 11 the coefficients are 2, as 5 * 2 = 10 is 1 mod 3, and 3, as
        // 15 * 3 = 45 is 1 mod 11.
        if (i == 1 && !BN_mod_inverse(coefficient.get(), p, primes[0].get(), ctx.get()))
            return nullptr;
        if (i >= 2 && !BN_mod_inverse(coefficient.get(), before.get(), p, ctx.get()))
            return nullptr;
        if (i >= 1 &&
            !OSSL_PARAM_BLD_push_BN(bld.get(), kCoefficientNames[i - 1], coefficient.get()))
            return nullptr;
        // Must follow the inversion above: once p is a factor of the product, the product has no
        // inverse modulo p.
        if (i >= 1 && !BN_mul(before.get(), before.get(), p, ctx.get())) return nullptr;
        // The builder holds pointers to the pushed numbers until it makes the parameters, so these
        // must outlive their loop pass. Moving the owner leaves the number itself in place.
        kept.push_back(std::move(exponent));
        kept.push_back(std::move(coefficient));
    }
    std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) <= 0 ||
        EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

}  // namespace vtapa::bench

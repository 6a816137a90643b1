// SPDX-License-Identifier: Apache-2.0
#include "crypto/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <array>
#include <mutex>

namespace vtapa {
namespace {

constexpr std::size_t kNumbers = 8;

std::array<const BIGNUM*, kNumbers> numbers_of(const RsaKey& key) {
    return {key.n.get(), key.e.get(),    key.d.get(),    key.p.get(),
            key.q.get(), key.dmp1.get(), key.dmq1.get(), key.iqmp.get()};
}

}  // namespace

// The objects made so far, [0] public and [1] private, each with copies of the numbers it
// was made from: a number replaced by another at the same address, or changed in place,
// still differs from its copy. The copies hold private numbers and are wiped when they go
// (BignumPtr clears).
struct RsaKey::PkeyCache {
    struct Made {
        PkeyPtr pkey;
        std::array<BignumPtr, kNumbers> from;
    };
    std::mutex lock;
    Made made[2];
};

RsaKey::RsaKey() : cache_(std::make_unique<PkeyCache>()) {}
RsaKey::~RsaKey() = default;
RsaKey::RsaKey(RsaKey&& other) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&& other) noexcept = default;

PkeyPtr RsaKey::pkey(bool private_part) const {
    if (!cache_) return rsa_key_to_pkey(*this, private_part);  // a moved-from key
    const std::size_t count = private_part ? kNumbers : 2;
    const auto now = numbers_of(*this);
    std::lock_guard<std::mutex> hold(cache_->lock);
    PkeyCache::Made& made = cache_->made[private_part ? 1 : 0];
    bool same = made.pkey != nullptr;
    for (std::size_t i = 0; same && i < count; ++i) {
        const BIGNUM* was = made.from[i].get();
        same = (was == nullptr && now[i] == nullptr) ||
               (was != nullptr && now[i] != nullptr && BN_cmp(was, now[i]) == 0);
    }
    if (!same) {
        made = PkeyCache::Made{};
        PkeyPtr fresh = rsa_key_to_pkey(*this, private_part);
        if (!fresh) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            made.from[i].reset(BN_dup(now[i]));
            // Without its copies the object could not be told stale: keep none.
            if (!made.from[i]) {
                made = PkeyCache::Made{};
                return fresh;
            }
        }
        made.pkey = std::move(fresh);
    }
    if (EVP_PKEY_up_ref(made.pkey.get()) != 1) return nullptr;
    return PkeyPtr(made.pkey.get());
}

int RsaKey::size() const {
    return n ? BN_num_bytes(n.get()) : 0;
}

PkeyPtr rsa_key_to_pkey(const RsaKey& key, bool private_part) {
    if (private_part ? !key.has_private() : !key.has_public()) return nullptr;

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    struct Number {
        const char* name;
        const BIGNUM* value;
    };
    const Number numbers[] = {
        {OSSL_PKEY_PARAM_RSA_N, key.n.get()},
        {OSSL_PKEY_PARAM_RSA_E, key.e.get()},
        {OSSL_PKEY_PARAM_RSA_D, key.d.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, key.p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, key.q.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dmq1.get()},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.iqmp.get()},
    };
    const std::size_t count = private_part ? 8 : 2;
    for (std::size_t i = 0; i < count; ++i)
        if (OSSL_PARAM_BLD_push_BN(bld.get(), numbers[i].name, numbers[i].value) != 1)
            return nullptr;
    // The parameters hold copies of the private numbers: ParamsPtr wipes them.
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, private_part ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return PkeyPtr(pkey);
}

RsaKeyPtr rsa_key_from_pkey(const EVP_PKEY* pkey) {
    if (pkey == nullptr || EVP_PKEY_is_a(pkey, "RSA") != 1) return nullptr;
    auto get = [pkey](const char* name) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return BignumPtr();
        return BignumPtr(bn);
    };
    auto key = std::make_unique<RsaKey>();
    key->n = get(OSSL_PKEY_PARAM_RSA_N);
    key->e = get(OSSL_PKEY_PARAM_RSA_E);
    if (!key->has_public()) return nullptr;
    // A public key simply has no private numbers; they stay null.
    key->d = get(OSSL_PKEY_PARAM_RSA_D);
    key->p = get(OSSL_PKEY_PARAM_RSA_FACTOR1);
    key->q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    key->dmp1 = get(OSSL_PKEY_PARAM_RSA_EXPONENT1);
    key->dmq1 = get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    key->iqmp = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return key;
}

}  // namespace vtapa

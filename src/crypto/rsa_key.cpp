#include "crypto/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace vtapa {
namespace {

struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};

// The parameter array holds copies of the private numbers in ordinary heap memory (only
// numbers flagged secure go to the secure heap), so every value is wiped before release.
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const {
        for (OSSL_PARAM* p = params; p->key != nullptr; ++p)
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(params);
    }
};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

int RsaKey::size() const {
    return n ? BN_num_bytes(n.get()) : 0;
}

PkeyPtr rsa_key_to_pkey(const RsaKey& key, bool private_part) {
    if (private_part ? !key.has_private() : !key.has_public()) return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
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
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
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

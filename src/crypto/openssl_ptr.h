// SPDX-License-Identifier: Apache-2.0
// Owning pointers of OpenSSL's objects: each goes with its type's own free call. A number may
// be a private one, so BignumPtr clears it as it frees it, and ParamsPtr wipes the values
// of the parameters it holds before it frees them.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace vtapa {

// The deleter that hands the object to release.
template <auto release>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const noexcept {
        release(object);
    }
};

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_clear_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, OpenSslFree<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslFree<EVP_KDF_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;

// A key's parameters hold copies of its numbers in ordinary heap memory (only numbers flagged
// secure go to the secure heap): every value is wiped before they are freed.
struct WipedParamsFree {
    void operator()(OSSL_PARAM* params) const noexcept {
        for (OSSL_PARAM* p = params; p->key != nullptr; ++p)
            // OpenSSL allocated these values: no wiped type of ours holds them.
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(params);
    }
};
using ParamsPtr = std::unique_ptr<OSSL_PARAM, WipedParamsFree>;

}  // namespace vtapa

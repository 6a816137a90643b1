// An RSA key as the key blobs carry it: up to eight numbers, filled in by the blob readers
// (the public reader sets n and e, the private reader all eight) and turned into an
// OpenSSL 3 key object when an operation needs one.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace vtapa {

struct BignumFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct RsaKey {
    BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;

    bool has_public() const { return n && e; }
    bool has_private() const { return has_public() && d && p && q && dmp1 && dmq1 && iqmp; }
    // Modulus size in bytes (RSA_size), 0 without a modulus.
    int size() const;
};
using RsaKeyPtr = std::unique_ptr<RsaKey>;

// An OpenSSL key object with the public numbers (private = false) or all eight; null when
// the numbers are missing or OpenSSL refuses them.
PkeyPtr rsa_key_to_pkey(const RsaKey& key, bool private_part);
// The eight numbers of an OpenSSL RSA key object (null when it is not one).
RsaKeyPtr rsa_key_from_pkey(const EVP_PKEY* pkey);

}  // namespace vtapa

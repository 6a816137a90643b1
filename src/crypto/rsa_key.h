// SPDX-License-Identifier: Apache-2.0
// An RSA key as the key blobs carry it: up to eight numbers, filled in by the blob readers
// (the public reader sets n and e, the private reader all eight) and turned into an
// OpenSSL 3 key object when an operation needs one. The key keeps the objects it made for
// its next operations (see pkey()).
#pragma once

#include <memory>

#include "crypto/openssl_ptr.h"

namespace vtapa {

struct RsaKey {
    BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;

    RsaKey();
    ~RsaKey();
    RsaKey(RsaKey&& other) noexcept;
    RsaKey& operator=(RsaKey&& other) noexcept;

    bool has_public() const { return n && e; }
    bool has_private() const { return has_public() && d && p && q && dmp1 && dmq1 && iqmp; }
    // Modulus size in bytes (RSA_size), 0 without a modulus.
    int size() const;

    // The key object of these numbers, as rsa_key_to_pkey makes it (a reference of the
    // caller's own), made on the first call and kept for the next ones: a fresh object costs
    // OpenSSL about one private operation more on its first use (blinding and Montgomery
    // set-up), which a key used again, such as a server's own, then pays once. A number
    // changed since (set, replaced or reset) makes a new object. Safe to call from several
    // threads at once, as long as none of them changes the numbers meanwhile.
    PkeyPtr pkey(bool private_part) const;

  private:
    struct PkeyCache;
    std::unique_ptr<PkeyCache> cache_;
};
using RsaKeyPtr = std::unique_ptr<RsaKey>;

// An OpenSSL key object with the public numbers (private = false) or all eight; null when
// the numbers are missing or OpenSSL refuses them.
PkeyPtr rsa_key_to_pkey(const RsaKey& key, bool private_part);
// The eight numbers of an OpenSSL RSA key object (null when it is not one).
RsaKeyPtr rsa_key_from_pkey(const EVP_PKEY* pkey);

}  // namespace vtapa

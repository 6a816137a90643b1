// SPDX-License-Identifier: Apache-2.0
#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_ptr.h"
#include "crypto/sha256.h"

namespace vtapa {

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    bool ok = pkey && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                               message.size()) == 1;
    // A refused signature leaves its reason in the thread's error queue: not ours to keep.
    ERR_clear_error();
    return ok;
}

std::string ed25519_key_id(const Ed25519PublicKey& key) {
    auto d = sha256(key);
    if (!d) return {};
    return hex_text(std::span(*d).first(kKeyIdLength / 2));
}

}  // namespace vtapa

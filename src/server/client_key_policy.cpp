// SPDX-License-Identifier: Apache-2.0
#include "server/client_key_policy.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crypto/key_blob.h"
#include "crypto/openssl_ptr.h"

namespace vtapa {

namespace {

// Decides whether a client's public key is acceptable, testing modulus size, parity and exponent
// before OpenSSL's costlier check. The blob function decodes, applies that test and encodes the
// result again, so its output follows from the parsed numbers, not from the received bytes.
constexpr BN_ULONG kExponents[] = {3, 17, 65537};

}  // namespace

bool acceptable_client_key(const RsaKey& key) {
    if (!key.has_public() || BN_num_bits(key.n.get()) != kClientKeyBits || !BN_is_odd(key.n.get()))
        return false;
    bool small_exponent = false;
    for (BN_ULONG e : kExponents) small_exponent = small_exponent || BN_is_word(key.e.get(), e);
    if (!small_exponent) return false;
    PkeyPtr pkey = rsa_key_to_pkey(key, false);
    if (!pkey) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

std::optional<std::vector<std::uint8_t>> canonical_client_blob(std::span<const std::uint8_t> blob,
                                                               RsaKeyPtr& key) {
    // Decoding fills key before the policy is applied, so after nullopt it may hold a refused key.
    if (decode_public_blob(blob, key) != 1 || !acceptable_client_key(*key)) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (encode_public_blob(*key, out) <= 0) return std::nullopt;
    return out;
}

}  // namespace vtapa

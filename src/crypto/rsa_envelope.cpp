// SPDX-License-Identifier: Apache-2.0
#include "crypto/rsa_envelope.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "base/wiped.h"
#include "crypto/key_blob.h"
#include "crypto/openssl_ptr.h"

namespace vtapa {
namespace {

enum class Direction { kSeal, kOpen };

// One context per call, set up once for all its blocks: OAEP, SHA-1 for the label hash
// and for MGF1, empty label.
PkeyCtxPtr oaep_context(EVP_PKEY* pkey, Direction direction) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx) return nullptr;
    const int init = direction == Direction::kSeal ? EVP_PKEY_encrypt_init(ctx.get())
                                                   : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
        return nullptr;
    return ctx;
}

int seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::int64_t capacity,
         const RsaKey& key, int k) {
    const std::int64_t chunk = k - kRsaOaepOverhead;
    const std::int64_t length = static_cast<std::int64_t>(in.size());
    // A multiple of the chunk size, empty input included, ends with a block of nothing.
    const std::int64_t blocks = length / chunk + 1;
    const std::int64_t total = blocks * k;
    if (capacity < total || total > INT_MAX) return -1;

    PkeyPtr pkey = key.pkey(false);
    if (!pkey) return -1;
    PkeyCtxPtr ctx = oaep_context(pkey.get(), Direction::kSeal);
    if (!ctx) return -1;

    static const std::uint8_t kNothing = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        const std::int64_t offset = i * chunk;
        const std::size_t take = static_cast<std::size_t>(std::min(chunk, length - offset));
        const std::uint8_t* from = take != 0 ? in.data() + offset : &kNothing;
        std::size_t written = static_cast<std::size_t>(k);
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + i * k, &written, from, take) != 1 ||
            written != static_cast<std::size_t>(k))
            return -1;
    }
    return static_cast<int>(total);
}

int open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::int64_t capacity,
         const RsaKey& key, int k) {
    const std::int64_t length = static_cast<std::int64_t>(in.size());
    if (length % k != 0) return -1;
    const std::int64_t blocks = length / k;
    if (capacity < blocks * (k - kRsaOaepOverhead)) return -1;
    if (blocks == 0) return 0;

    PkeyPtr pkey = key.pkey(true);
    if (!pkey) return -1;
    PkeyCtxPtr ctx = oaep_context(pkey.get(), Direction::kOpen);
    if (!ctx) return -1;

    // The provider wants room for a whole modulus, while a block carries at most k - 42
    // bytes, so blocks open here and are copied on.
    WipedBytes block(static_cast<std::size_t>(k));
    std::size_t total = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        std::size_t got = static_cast<std::size_t>(k);
        if (EVP_PKEY_decrypt(ctx.get(), block.data(), &got, in.data() + i * k,
                             static_cast<std::size_t>(k)) != 1 ||
            got > static_cast<std::size_t>(capacity) - total) {
            // The caller may not use a failed result; the plain text opened so far goes (the
            // caller's buffer, which keeps a result that opens: no holder of ours).
            OPENSSL_cleanse(out.data(), total);
            return -1;
        }
        if (got != 0) std::memcpy(out.data() + total, block.data(), got);
        total += got;
    }
    return static_cast<int>(total);
}

// The check's work area, wiped however the check ends.
struct WorkArea : Wiped<std::array<std::uint8_t, 4096>> {
    std::span<std::uint8_t> at(std::size_t offset, std::size_t n) {
        return std::span(value).subspan(offset, n);
    }
};

// The block size k of key for an envelope of in, or -1 when there is no usable key or in
// is longer than the envelope's lengths can count.
int envelope_block_size(std::span<const std::uint8_t> in, const RsaKey* key) {
    if (key == nullptr || !key->n) return -1;
    const int k = key->size();
    // A modulus too short for the padding could carry no data at all.
    if (k <= kRsaOaepOverhead) return -1;
    if (in.size() > static_cast<std::size_t>(INT32_MAX)) return -1;
    return k;
}

std::int64_t capacity_of(std::span<std::uint8_t> out) {
    return static_cast<std::int64_t>(std::min<std::size_t>(out.size(), INT32_MAX));
}

}  // namespace

int rsa_seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const RsaKey* key) {
    const int k = envelope_block_size(in, key);
    return k < 0 ? -1 : seal(in, out, capacity_of(out), *key, k);
}

int rsa_open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const RsaKey* key) {
    const int k = envelope_block_size(in, key);
    return k < 0 ? -1 : open(in, out, capacity_of(out), *key, k);
}

int check_key_pair(std::span<const std::uint8_t> masked_private_blob,
                   std::span<const std::uint8_t> public_blob, const std::uint8_t mask[16]) {
    if (masked_private_blob.size() >= kMaxPrivateBlob) return 0;
    WorkArea work;
    RsaKeyPtr key;
    if (decode_private_blob(masked_private_blob, mask, key) != 1) return 0;
    // The public blob's n and e replace the private blob's: a block sealed under another
    // key's modulus does not open with these private numbers.
    if (decode_public_blob(public_blob, key) != 1) return 0;

    static constexpr char kProbe[] = "Vantorell";  // sealed with its NUL: 10 bytes
    auto probe = work.at(0, sizeof kProbe);
    std::memcpy(probe.data(), kProbe, sizeof kProbe);
    const int sealed = rsa_seal(probe, work.at(512, 3584), key.get());
    if (sealed < 1) return 0;
    auto opened = work.at(3072, 1024);
    if (rsa_open(work.at(512, static_cast<std::size_t>(sealed)), opened, key.get()) !=
        static_cast<int>(sizeof kProbe))
        return 0;
    return std::memcmp(opened.data(), kProbe, sizeof kProbe - 1) == 0 ? 1 : 0;
}

RsaKeyPtr generate_key_pair(int bits, std::span<const std::uint8_t> seed) {
    if (!seed.empty()) {
        if (seed.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
        RAND_seed(seed.data(), static_cast<int>(seed.size()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr exponent(BN_new());
    if (!ctx || !exponent || BN_set_word(exponent.get(), 17) != 1) return nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
        return nullptr;
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &generated) != 1) return nullptr;
    PkeyPtr pkey(generated);
    return rsa_key_from_pkey(pkey.get());
}

}  // namespace vtapa

// RSA envelope: blocks of k bytes (the modulus size), each the RSAES-OAEP encryption (SHA-1,
// MGF1 with SHA-1, empty label) of one chunk of at most k - 42 plain bytes:
//
//   plain   | chunk 1 (k - 42) | chunk 2 (k - 42) | ... | last chunk (L mod (k - 42)) |
//   sealed  | block 1 (k)      | block 2 (k)      | ... | block floor(L / (k - 42)) + 1 |
//
// A plain length that is a multiple of k - 42 (0 included) ends with a block of nothing.
#include "wapa/envelope_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace vtapa {
namespace {

constexpr int kOaepOverhead = 42;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

CtxPtr oaep_context(EVP_PKEY* pkey, bool seal) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx) return nullptr;
    const int init = seal ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
        return nullptr;
    return ctx;
}

std::int64_t capacity_of(std::span<std::uint8_t> out) {
    return std::int64_t(std::min<std::size_t>(out.size(), INT32_MAX));
}

}  // namespace

EnvelopeKey::EnvelopeKey(const RsaKey& key, bool private_part)
    : pkey_(rsa_key_to_pkey(key, private_part)), private_part_(private_part), k_(key.size()) {
    // A modulus too short for the padding could carry nothing.
    if (k_ <= kOaepOverhead) pkey_.reset();
}

int EnvelopeKey::seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    if (!pkey_ || in.size() > std::size_t(INT32_MAX)) return -1;
    const std::int64_t chunk = k_ - kOaepOverhead;
    const std::int64_t length = std::int64_t(in.size());
    const std::int64_t blocks = length / chunk + 1;
    const std::int64_t total = blocks * k_;
    if (capacity_of(out) < total || total > INT_MAX) return -1;
    CtxPtr ctx = oaep_context(pkey_.get(), true);
    if (!ctx) return -1;
    static const std::uint8_t kNothing = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        const std::int64_t offset = i * chunk;
        const std::size_t take = std::size_t(std::min(chunk, length - offset));
        std::size_t written = std::size_t(k_);
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + i * k_, &written,
                             take != 0 ? in.data() + offset : &kNothing, take) != 1 ||
            written != std::size_t(k_))
            return -1;
    }
    return int(total);
}

int EnvelopeKey::open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    if (!pkey_ || !private_part_ || in.size() > std::size_t(INT32_MAX)) return -1;
    const std::int64_t length = std::int64_t(in.size());
    if (length % k_ != 0) return -1;
    const std::int64_t blocks = length / k_;
    const std::int64_t capacity = capacity_of(out);
    if (capacity < blocks * (k_ - kOaepOverhead)) return -1;
    if (blocks == 0) return 0;
    CtxPtr ctx = oaep_context(pkey_.get(), false);
    if (!ctx) return -1;
    // The provider wants room for a whole modulus, while a block carries k - 42 bytes.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(k_));
    std::size_t total = 0;
    int result = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        std::size_t got = block.size();
        if (EVP_PKEY_decrypt(ctx.get(), block.data(), &got, in.data() + i * k_, std::size_t(k_)) !=
                1 ||
            got > std::size_t(capacity) - total) {
            // The caller may not use a failed result: what opened so far goes.
            OPENSSL_cleanse(out.data(), total);
            result = -1;
            break;
        }
        if (got != 0) std::memcpy(out.data() + total, block.data(), got);
        total += got;
    }
    OPENSSL_cleanse(block.data(), block.size());
    return result < 0 ? -1 : int(total);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The key blob readers and the RSA envelope beside OpenSSL doing the same work.
//   PublicBlobDecode/vtapa        decode_public_blob of a 2048-bit public blob
//   PublicBlobDecode/reference    d2i_PUBKEY of the same bytes
//   PrivateBlobDecode/vtapa       decode_private_blob of the masked private blob
//   PrivateBlobDecode/reference   d2i_PKCS8_PRIV_KEY_INFO + EVP_PKCS82PKEY of the plain blob
//   EnvelopeOpen/vtapa/N          rsa_open of N blocks (its key object made per call)
//   EnvelopeOpen/reference/N      EVP_PKEY_decrypt per block with a ready key object
//   EnvelopeSeal/vtapa/N          rsa_seal of N full chunks
//   EnvelopeSeal/reference/N      EVP_PKEY_encrypt per chunk with a ready key object
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "crypto/rsa_key.h"

namespace {

// Measures reading RSA key blobs and sealing or opening data in RSA blocks, against OpenSSL calls
// on the same key. One lazily built Fixture holds the key in the forms the two sides need: vtapa's
// object, an EVP_PKEY, and the encoded blobs. The decoding pairs build and free a key on each
// pass, while the envelope pairs keep the key and process 1 or 16 blocks. Sizes follow from the
// 2048-bit modulus: a sealed block is 256 bytes and carries at most 214 bytes of plaintext. This
// mask must be the same when the fixture applies it and when the private blob is decoded.
constexpr std::uint8_t kMask[16] = {0x5d, 0x10, 0xa2, 0x3b, 0xe7, 0x64, 0x09, 0xc1,
                                    0x7e, 0x33, 0x98, 0x4f, 0xd5, 0x2a, 0x86, 0xfb};

// A deleter type, unlike a function pointer, needs no argument at construction, so a CtxPtr can be
// made from a raw pointer alone or from nullptr.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The order of the steps matters: the key comes first, and the EVP_PKEY and both blobs are derived
// from it. Any failure aborts the process, since no benchmark here has anything to measure without
// them.
struct Fixture {
    vtapa::RsaKeyPtr key;
    vtapa::PkeyPtr pkey;
    std::vector<std::uint8_t> pub, prv, masked;
    Fixture() {
        const std::uint8_t seed[8] = {};
        key = vtapa::generate_key_pair(2048, seed);
        if (!key) std::abort();
        // Made with true because this object decrypts in EnvelopeOpen_reference, which takes the
        // private half; the sealing reference makes its own with false.
        pkey = vtapa::rsa_key_to_pkey(*key, true);
        if (!pkey || vtapa::encode_public_blob(*key, pub) < 1 ||
            vtapa::encode_private_blob(*key, prv) < 1)
            std::abort();
        // The mask is applied to a copy: prv stays plain for OpenSSL's parser, and masked is what
        // decode_private_blob reads.
        masked = prv;
        vtapa::apply_store_mask(masked, kMask);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes of each 256-byte block, which leaves 214. The result
// therefore fills its blocks exactly: 214 bytes for 1 block, 3424 for 16.
std::vector<std::uint8_t> plain_of(int blocks) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(blocks) * 214, 0x5a);
}

// Returns a context ready for one direction, or null if any step fails. Initialisation has to
// precede the settings, and OAEP padding has to be chosen before its digests. The comparison is
// with 1 because these calls report failure as zero or as a negative number.
CtxPtr oaep(EVP_PKEY* pkey, bool encrypt) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
        return nullptr;
    return ctx;
}

void PublicBlobDecode_vtapa(benchmark::State& state) {
    const auto& pub = fixture().pub;
    for (auto _ : state) {
        // Declared inside the loop, so each pass builds a new key and frees it at the end of the
        // pass; the reference likewise includes the free in its time.
        vtapa::RsaKeyPtr key;
        if (vtapa::decode_public_blob(pub, key) != 1) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pub.size()));
}
BENCHMARK(PublicBlobDecode_vtapa)->Name("PublicBlobDecode/vtapa");

void PublicBlobDecode_reference(benchmark::State& state) {
    const auto& pub = fixture().pub;
    for (auto _ : state) {
        // d2i_PUBKEY moves the pointer past what it has read, so each pass needs a fresh one at
        // the start of the blob.
        const unsigned char* p = pub.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
        if (!key) state.SkipWithError("decode failed");
        EVP_PKEY_free(key);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pub.size()));
}
BENCHMARK(PublicBlobDecode_reference)->Name("PublicBlobDecode/reference");

void PrivateBlobDecode_vtapa(benchmark::State& state) {
    const auto& masked = fixture().masked;
    for (auto _ : state) {
        vtapa::RsaKeyPtr key;
        // This side also takes the mask off within the timed work; the reference starts from the
        // plain blob.
        if (vtapa::decode_private_blob(masked, kMask, key) != 1)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(masked.size()));
}
BENCHMARK(PrivateBlobDecode_vtapa)->Name("PrivateBlobDecode/vtapa");

void PrivateBlobDecode_reference(benchmark::State& state) {
    const auto& prv = fixture().prv;
    for (auto _ : state) {
        const unsigned char* p = prv.data();
        PKCS8_PRIV_KEY_INFO* p8 =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(prv.size()));
        // EVP_PKCS82PKEY does not take over p8, so the key and the parsed structure are freed
        // separately. Both free functions accept null, which covers a failed parse.
        EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
        if (!key) state.SkipWithError("decode failed");
        EVP_PKEY_free(key);
        PKCS8_PRIV_KEY_INFO_free(p8);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(prv.size()));
}
BENCHMARK(PrivateBlobDecode_reference)->Name("PrivateBlobDecode/reference");

void EnvelopeOpen_vtapa(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    const auto plain = plain_of(blocks);
    // Room for one block more than the data fills, because sealing whole chunks adds an empty one.
    // For 16 blocks the buffer is 17 * 256 = 4352 bytes, cut to 4096 below, and opening must
    // return 16 * 214 = 3424.
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(blocks + 1) * 256);
    if (vtapa::rsa_seal(plain, sealed, fixture().key.get()) < 1) std::abort();
    sealed.resize(static_cast<std::size_t>(blocks) * 256);  // the empty last block left off
    std::vector<std::uint8_t> out(plain.size());
    for (auto _ : state)
        if (vtapa::rsa_open(sealed, out, fixture().key.get()) != int(plain.size()))
            state.SkipWithError("open failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
// With one block the per-call key object is paid for by that block alone; with 16 it is spread
// over them, so comparing the two sizes shows how much of the time is setup.
BENCHMARK(EnvelopeOpen_vtapa)->Name("EnvelopeOpen/vtapa")->Arg(1)->Arg(16);

void EnvelopeOpen_reference(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    const auto plain = plain_of(blocks);
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(blocks + 1) * 256);
    if (vtapa::rsa_seal(plain, sealed, fixture().key.get()) < 1) std::abort();
    // OpenSSL wants an output buffer as large as the modulus, 256 bytes, although a block yields
    // no more than 214. Each block overwrites the one before.
    std::vector<std::uint8_t> out(256);
    for (auto _ : state) {
        CtxPtr ctx = oaep(fixture().pkey.get(), false);
        for (int b = 0; ctx && b < blocks; ++b) {
            // len is the buffer's capacity going in and the plaintext length coming out. It must
            // be set again for each block: left at 214 after the first, it would make the next
            // call fail as too small.
            std::size_t len = out.size();
            if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, sealed.data() + b * 256, 256) != 1)
                state.SkipWithError("decrypt failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(EnvelopeOpen_reference)->Name("EnvelopeOpen/reference")->Arg(1)->Arg(16);

void EnvelopeSeal_vtapa(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    // One byte short of whole chunks, so there is no trailing empty block.
    auto plain = plain_of(blocks);
    plain.pop_back();
    // Exactly the expected output: 213 bytes seal to 256, and 3423 bytes (15 * 214 + 213) to 4096.
    // The loop compares the returned length with this size.
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(blocks) * 256);
    for (auto _ : state)
        if (vtapa::rsa_seal(plain, sealed, fixture().key.get()) != int(sealed.size()))
            state.SkipWithError("seal failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(EnvelopeSeal_vtapa)->Name("EnvelopeSeal/vtapa")->Arg(1)->Arg(16);

void EnvelopeSeal_reference(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    auto plain = plain_of(blocks);
    plain.pop_back();
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(blocks) * 256);
    // Encryption needs just the modulus and exponent. The object is made before the loop, so its
    // cost is not in the reference's time.
    vtapa::PkeyPtr pub = vtapa::rsa_key_to_pkey(*fixture().key, false);
    for (auto _ : state) {
        CtxPtr ctx = oaep(pub.get(), true);
        for (int b = 0; ctx && b < blocks; ++b) {
            std::size_t len = 256;
            // Cuts the data as the other side's input requires: full chunks of 214, then 213 for
            // the last, since one byte was dropped from plain. With a single block, b + 1 < 1 is
            // false at once and the only chunk is 213.
            const std::size_t take = b + 1 < blocks ? 214 : 213;
            if (EVP_PKEY_encrypt(ctx.get(), sealed.data() + b * 256, &len, plain.data() + b * 214,
                                 take) != 1)
                state.SkipWithError("encrypt failed");
        }
    }
    // Counts plaintext, not the larger sealed size, so sealing and opening rates can be set side
    // by side.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(EnvelopeSeal_reference)->Name("EnvelopeSeal/reference")->Arg(1)->Arg(16);

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "crypto/rsa_envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "crypto/key_blob.h"
#include "rsa_test_keys.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::shared_key;

// Tests the sealing and opening of byte strings with RSA, and the check that a stored private and
// public blob belong together. With a 2048-bit key, plain text is cut into chunks of up to 214
// bytes and each becomes a 256-byte block; a chunk shorter than 214 bytes ends the message, even
// if it is empty. The keys come from shared_key and are shared by all tests in the binary, so a
// test that alters numbers works on a copy. The mask here is the one blobs_of puts on private
// blobs, and check_key_pair must be given the same one.
const std::uint8_t kMask[16] = {0x91, 0x0e, 0x5a, 0x77, 0x2c, 0xd3, 0x48, 0xbf,
                                0x06, 0xe1, 0x3d, 0x82, 0xfa, 0x19, 0x64, 0xc5};

// The values repeat only every 256 bytes, so neighbouring chunks differ: byte 0 is 3, while byte
// 214, the start of the second chunk, is 221. Chunks swapped or repeated would not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// Lets unique_ptr free the context on every path, including the early returns of openssl_oaep and
// failed assertions.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL on its own, told every OAEP parameter, as the other side of the wire would be.
std::unique_ptr<EVP_PKEY_CTX, CtxFree> openssl_oaep(EVP_PKEY* pkey, bool encrypt) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx) return nullptr;
    // The init call has to come first, because it fixes the operation that the padding settings
    // apply to. The settings then follow the padding mode, which must already be OAEP when the
    // digests and label are set.
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), nullptr, 0) != 1)
        return nullptr;
    return ctx;
}

TEST(RsaEnvelope, BlocksPerLengthAndRoundTrip) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    struct Case {
        std::size_t plain;
        int blocks;
    };
    // The block count is plain / 214 + 1, so 105 gives 1 and 215 gives 2. A whole number of chunks
    // still gets a closing empty block: 214 gives 2 and 428 gives 3.
    for (const Case c : {Case{0, 1}, Case{105, 1}, Case{214, 2}, Case{215, 2}, Case{428, 3}}) {
        SCOPED_TRACE(c.plain);
        const auto plain = pattern(c.plain);
        std::vector<std::uint8_t> sealed(static_cast<std::size_t>(c.blocks) * 256);
        ASSERT_EQ(rsa_seal(plain, sealed, key), c.blocks * 256);

        // The room must cover a full 214 bytes per block, although less may come out: 214 plain
        // bytes sit in two blocks and need 428 bytes of room.
        std::vector<std::uint8_t> opened(static_cast<std::size_t>(c.blocks) * 214);
        const int n = rsa_open(sealed, opened, key);
        ASSERT_EQ(n, static_cast<int>(c.plain));
        opened.resize(c.plain);
        EXPECT_EQ(opened, plain);

        // Each block carries its own chunk, the last one what is left (nothing after a
        // whole number of chunks).
        for (int b = 0; b < c.blocks; ++b) {
            std::vector<std::uint8_t> one(214);
            const std::size_t from = static_cast<std::size_t>(b) * 214;
            // For 215 bytes, block 1 starts at 214 and holds min(214, 1) = 1 byte; for 214 bytes
            // it holds 0.
            const std::size_t want = std::min<std::size_t>(214, c.plain - from);
            ASSERT_EQ(rsa_open(std::span(sealed).subspan(static_cast<std::size_t>(b) * 256, 256),
                               one, key),
                      static_cast<int>(want));
            EXPECT_TRUE(std::equal(one.begin(), one.begin() + static_cast<long>(want),
                                   plain.begin() + static_cast<long>(from)));
        }
    }
}

TEST(RsaEnvelope, CapacityAndLengthRules) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> two_blocks(512);
    ASSERT_EQ(rsa_seal(pattern(214), two_blocks, key), 512);
    std::vector<std::uint8_t> one_block(256);
    ASSERT_EQ(rsa_seal(pattern(105), one_block, key), 256);

    using Envelope = int (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>, const RsaKey*);
    // Both functions have the same signature, so one table can drive either through a function
    // pointer.
    const Envelope seal = rsa_seal, open = rsa_open;
    struct Case {
        const char* what;
        Envelope run;
        std::vector<std::uint8_t> in;
        std::size_t capacity;
        int result;
    };
    // Capacity is judged by the block count, not by the bytes that finally come out: opening 512
    // bytes needs 2 * 214 = 428 even though only 214 result. Input to open must be a multiple of
    // 256, and empty input is a valid message of no blocks that gives 0.
    const Case cases[] = {
        {"seal 105 into 255", seal, pattern(105), 255, -1},
        {"seal 105 into 256", seal, pattern(105), 256, 256},
        {"seal 0 into 255", seal, {}, 255, -1},
        {"seal 214 into 511", seal, pattern(214), 511, -1},
        {"seal 428 into 767", seal, pattern(428), 767, -1},
        {"seal 428 into 768", seal, pattern(428), 768, 768},
        {"open 512 into 427", open, two_blocks, 427, -1},
        {"open 512 into 428", open, two_blocks, 428, 214},
        {"open 256 into 213", open, one_block, 213, -1},
        {"open 256 into 214", open, one_block, 214, 105},
        {"open 300", open, std::vector<std::uint8_t>(300), 4096, -1},
        {"open 255", open, std::vector<std::uint8_t>(255), 4096, -1},
        {"open nothing", open, {}, 0, 0},
        {"a block of other bytes", open, std::vector<std::uint8_t>(256, 0x5a), 214, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fill value makes any write visible: a call that returns -1 must leave the whole
        // output as it was, also when the block has the right length but does not decrypt.
        std::vector<std::uint8_t> out(c.capacity, 0xAA);
        EXPECT_EQ(c.run(c.in, out, key), c.result);
        if (c.result < 0) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xAA; }));
        }
    }
}

TEST(RsaEnvelope, RefusesMissingKeyParts) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> sealed(256), out(256);
    ASSERT_EQ(rsa_seal(pattern(10), sealed, key), 256);

    EXPECT_EQ(rsa_seal(pattern(10), out, nullptr), -1);
    EXPECT_EQ(rsa_open(sealed, out, nullptr), -1);
    // A default-made key holds no numbers, which must be refused just like a null pointer.
    RsaKey empty;
    EXPECT_EQ(rsa_seal(pattern(10), out, &empty), -1);

    // Sealing needs only n and e; opening needs the private numbers.
    RsaKeyPtr public_only = test::copy_key(*key);
    // Only the copy loses d; the shared key has to stay whole for the other tests.
    public_only->d.reset();
    EXPECT_EQ(rsa_seal(pattern(10), out, public_only.get()), 256);
    EXPECT_EQ(rsa_open(sealed, out, public_only.get()), -1);

    // A modulus too small for OAEP's 42 bytes.
    RsaKey tiny;
    tiny.n.reset(BN_new());
    tiny.e.reset(BN_new());
    // 336 bits are exactly 42 bytes, so 42 - 42 leaves no room for plain text in a block. The
    // number is random and not a real modulus, which is enough because sealing must refuse it by
    // size.
    ASSERT_EQ(BN_rand(tiny.n.get(), 336, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    ASSERT_EQ(BN_set_word(tiny.e.get(), 17), 1);
    EXPECT_EQ(rsa_seal(pattern(10), out, &tiny), -1);
}

TEST(RsaEnvelope, FailedBlockLeavesNoPlainText) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    const auto plain = pattern(300);
    std::vector<std::uint8_t> sealed(512);
    ASSERT_EQ(rsa_seal(plain, sealed, key), 512);
    // Byte 400 lies in the second block (256 to 511). The first block is still intact and holds
    // 214 plain bytes, so the check below shows that they are not left in the output once a later
    // block fails.
    sealed[400] ^= 0x01;
    std::vector<std::uint8_t> out(428);
    EXPECT_EQ(rsa_open(sealed, out, key), -1);
    EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 214, out.begin()));
}

// The other side of the wire is not this code: blocks go both ways with plain OpenSSL set
// to OAEP, SHA-1, MGF1 with SHA-1 and an empty label.
TEST(RsaEnvelope, SpeaksOaepSha1WithOpenSsl) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    PkeyPtr pkey = rsa_key_to_pkey(*key, true);
    ASSERT_TRUE(pkey);
    const auto plain = pattern(214);

    std::vector<std::uint8_t> sealed(256);
    // 213 bytes is the longest text that fits in a single block; with 214, rsa_seal would add an
    // empty second block and need 512 bytes.
    ASSERT_EQ(rsa_seal(std::span(plain).first(213), sealed, key), 256);
    auto dec = openssl_oaep(pkey.get(), false);
    ASSERT_TRUE(dec);
    std::vector<std::uint8_t> opened(256);
    std::size_t len = opened.size();
    ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), opened.data(), &len, sealed.data(), sealed.size()), 1);
    opened.resize(len);
    EXPECT_EQ(opened, std::vector<std::uint8_t>(plain.begin(), plain.end() - 1));

    auto enc = openssl_oaep(pkey.get(), true);
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> theirs(512);
    // Builds by hand what rsa_seal would make of 214 bytes: a full chunk at offset 0 and an empty
    // closing one at 256. OpenSSL overwrites len with the size it wrote, so the room is set again
    // for each block.
    for (std::size_t off : {std::size_t(0), std::size_t(256)}) {
        len = 256;
        const std::size_t n = off == 0 ? 214 : 0;
        ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), theirs.data() + off, &len, plain.data(), n), 1);
    }
    std::vector<std::uint8_t> ours(428);
    ASSERT_EQ(rsa_open(theirs, ours, key), 214);
    ours.resize(214);
    EXPECT_EQ(ours, plain);
}

struct Blobs {
    std::vector<std::uint8_t> pub, prv;
};

// Only the private blob is masked, in place and after encoding; the public blob stays as encoded.
Blobs blobs_of(const RsaKey& key) {
    Blobs b;
    encode_public_blob(key, b.pub);
    encode_private_blob(key, b.prv);
    apply_store_mask(b.prv, kMask);
    return b;
}

TEST(KeyPair, CheckHoldsOnlyForOnePair) {
    const RsaKey* a = shared_key(0);
    const RsaKey* b = shared_key(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Blobs ba = blobs_of(*a), bb = blobs_of(*b);
    ASSERT_EQ(ba.pub.size(), 292u);
    ASSERT_EQ(bb.pub.size(), 292u);

    std::uint8_t other_mask[16];
    std::copy(std::begin(kMask), std::end(kMask), other_mask);
    // A single changed bit, 0xe1 to 0xa1 in byte 9, must be enough to make the check fail.
    other_mask[9] ^= 0x40;
    // Takes the blob by value, so the original stays usable for the other cases. The two lengths
    // used below sit on either side of the size limit: 4095 bytes are accepted and 4096 are not.
    auto padded = [](std::vector<std::uint8_t> v, std::size_t n) {
        v.resize(n, kMask[n % 16]);  // ignored bytes after the key
        return v;
    };

    struct Case {
        const char* what;
        std::vector<std::uint8_t> prv, pub;
        const std::uint8_t* mask;
        int result;
    };
    const Case cases[] = {
        {"one pair", ba.prv, ba.pub, kMask, 1},
        {"the other pair", bb.prv, bb.pub, kMask, 1},
        // The public blob's n and e replace the private blob's, so OpenSSL works with the
        // private numbers of one key under the modulus of the other: it must not open.
        {"private a, public b", ba.prv, bb.pub, kMask, 0},
        {"private b, public a", bb.prv, ba.pub, kMask, 0},
        {"other mask", ba.prv, ba.pub, other_mask, 0},
        {"public blob cut", ba.prv, std::vector<std::uint8_t>(ba.pub.begin(), ba.pub.end() - 1),
         kMask, 0},
        {"private blob of 4095 bytes", padded(ba.prv, 4095), ba.pub, kMask, 1},
        {"private blob of 4096 bytes", padded(ba.prv, 4096), ba.pub, kMask, 0},
        {"no private blob", {}, ba.pub, kMask, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_key_pair(c.prv, c.pub, c.mask), c.result);
    }
}

TEST(GenerateKeyPair, MakesAValidKeyWithExponent17) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->has_private());
    EXPECT_EQ(BN_num_bits(key->n.get()), 2048);
    EXPECT_TRUE(BN_is_word(key->e.get(), 17));
    // shared_key passes the same seed for both keys, so differing moduli show that the seed alone
    // does not decide the key.
    EXPECT_NE(BN_cmp(key->n.get(), shared_key(1)->n.get()), 0);

    PkeyPtr pkey = rsa_key_to_pkey(*key, true);
    ASSERT_TRUE(pkey);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    ASSERT_TRUE(ctx);
    // OpenSSL checks here that the private and public numbers fit together, which the size and
    // exponent checks above cannot tell.
    EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);

    const std::uint8_t seed[8] = {};
    // size() counts bytes, so 1024 bits give 128. A request for 64 bits must yield a null key.
    RsaKeyPtr small = generate_key_pair(1024, seed);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 128);
    EXPECT_FALSE(generate_key_pair(64, seed));
}

}  // namespace
}  // namespace vtapa

// The envelope with a key object made once agrees with rsa_envelope both ways, and keeps
// its limits.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "crypto/rsa_envelope.h"
#include "wapa/envelope_key.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Made on first use and shared by the tests, as generating a key is slow. It holds both halves,
// which opening needs, and stays usable after the EVP_PKEY is freed.
const RsaKey& key2048() {
    static RsaKeyPtr key = [] {
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        RsaKeyPtr k = rsa_key_from_pkey(pkey);
        EVP_PKEY_free(pkey);
        return k;
    }();
    return *key;
}

// Neighbouring 214-byte blocks differ, so lost or swapped blocks show: byte 0 is 1, byte 214 is
// 223.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 13 + 1);
    return b;
}

TEST(EnvelopeKey, AgreesWithTheEnvelopeBothWays) {
    const EnvelopeKey both(key2048(), true);
    const EnvelopeKey public_only(key2048(), false);
    ASSERT_TRUE(both && public_only);
    // A sealed block is 256 bytes and takes up to 214 plain ones. The count is plain / 214 + 1, so
    // a full last block is followed by an empty one: 214 gives 2 blocks, 428 gives 3.
    struct Case {
        std::size_t plain, sealed;
    } cases[] = {{0, 256}, {105, 256}, {214, 512}, {215, 512}, {428, 768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes plain = pattern(c.plain);
        Bytes sealed(1024), opened(1024);
        ASSERT_EQ(public_only.seal(plain, sealed), int(c.sealed));
        ASSERT_EQ(rsa_envelope(std::span(sealed).first(c.sealed), opened, 1, &key2048()),
                  int(c.plain));
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + c.plain), plain);

        ASSERT_EQ(rsa_envelope(plain, sealed, 0, &key2048()), int(c.sealed));
        // Clears the plain text of the first opening, which would otherwise satisfy the comparison
        // below.
        std::fill(opened.begin(), opened.end(), 0);
        ASSERT_EQ(both.open(std::span(sealed).first(c.sealed), opened), int(c.plain));
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + c.plain), plain);
        // Made without the private half, this object can seal but must refuse to open.
        EXPECT_EQ(public_only.open(std::span(sealed).first(c.sealed), opened), -1);
    }
}

TEST(EnvelopeKey, CapacitiesLengthsAndDamagedBlocks) {
    const EnvelopeKey key(key2048(), true);
    const Bytes plain = pattern(214);
    // One byte less than a single sealed block needs.
    Bytes out(255, 0xEE);
    EXPECT_EQ(key.seal(std::span(plain).first(105), out), -1);
    EXPECT_EQ(out, Bytes(255, 0xEE)) << "nothing written";
    Bytes sealed(512);
    ASSERT_EQ(key.seal(plain, sealed), 512);

    // Capacity is judged by the blocks, not by the text inside: two blocks may hold 2 * 214 = 428
    // bytes, so 427 is refused although only 214 come out.
    Bytes opened(427);
    EXPECT_EQ(key.open(sealed, opened), -1);
    opened.resize(428);
    EXPECT_EQ(key.open(sealed, opened), 214);
    // 300 is no multiple of the 256-byte block.
    EXPECT_EQ(key.open(std::span(sealed).first(300), opened), -1);
    EXPECT_EQ(key.open({}, opened), 0);

    // A damaged second block fails the whole, and the first block's plain text goes.
    sealed[300] ^= 1;
    std::fill(opened.begin(), opened.end(), 0);
    EXPECT_EQ(key.open(sealed, opened), -1);
    EXPECT_EQ(opened, Bytes(428, 0));
}

}  // namespace
}  // namespace vtapa

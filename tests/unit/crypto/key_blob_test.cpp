// SPDX-License-Identifier: Apache-2.0
#include "crypto/key_blob.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/rsa_key.h"
#include "rsa_test_keys.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::from_hex;
using test::same_numbers;
using test::shared_key;
using test::to_hex;

// Sixteen different byte values, none of them zero, so a position that is skipped, swapped or left
// unmasked changes the bytes the private reader sees.
const std::uint8_t kMask[16] = {0x3c, 0xa1, 0x07, 0x5e, 0x99, 0x12, 0xf0, 0x44,
                                0x6b, 0xd8, 0x21, 0x8e, 0x55, 0x0a, 0xc7, 0x73};

// Takes the blob by value because apply_store_mask works in place; the caller's plain blob stays
// usable for comparisons. The result is the form decode_private_blob expects, which has to be
// given the same mask.
std::vector<std::uint8_t> masked(std::vector<std::uint8_t> blob, const std::uint8_t* mask) {
    apply_store_mask(blob, mask);
    return blob;
}

// A missing number gives "(none)" and zero gives "", since BN_num_bytes is 0 for zero. Leading
// zero bytes never show: an INTEGER holding 00 c5 comes out as "c5".
std::string hex_of(const BignumPtr& bn) {
    if (!bn) return "(none)";
    std::vector<std::uint8_t> b(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), b.data());
    return to_hex(b);
}

// Runs one of OpenSSL's i2d functions and copies its result into a vector. A failed encoding comes
// back empty, so a comparison with a real blob fails rather than passing unnoticed.
template <typename F>
std::vector<std::uint8_t> openssl_der(F&& i2d) {
    // Starting from null makes i2d allocate the buffer itself, and that buffer must go back
    // through OPENSSL_free. A non-null pointer would be taken as the place to write to and moved
    // past the output.
    unsigned char* out = nullptr;
    int len = i2d(&out);
    if (len <= 0) return {};
    std::vector<std::uint8_t> v(out, out + len);
    OPENSSL_free(out);
    return v;
}

// The public encoding as OpenSSL makes it, used both as the expected output of encode_public_blob
// and as foreign input for decode_public_blob. Only the public half is converted, so a key with
// just n and e is enough.
std::vector<std::uint8_t> openssl_spki(const RsaKey& key) {
    PkeyPtr pkey = rsa_key_to_pkey(key, false);
    if (!pkey) return {};
    return openssl_der([&](unsigned char** out) { return i2d_PUBKEY(pkey.get(), out); });
}

// The unencrypted private encoding as OpenSSL makes it, without the store mask. EVP_PKEY2PKCS8
// returns a new object that belongs to this function, so it is freed once the bytes are copied
// out.
std::vector<std::uint8_t> openssl_pkcs8(const RsaKey& key) {
    PkeyPtr pkey = rsa_key_to_pkey(key, true);
    if (!pkey) return {};
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey.get());
    if (!p8) return {};
    auto der = openssl_der([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
    PKCS8_PRIV_KEY_INFO_free(p8);
    return der;
}

TEST(KeyBlob, PublicBlobIsOpenSslsSubjectPublicKeyInfo) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> blob;
    // 292 is 4 bytes of outer header, 15 of algorithm, 4 + 1 of bit string header and unused-bits
    // byte, 4 of inner sequence header, 4 + 257 for the modulus and 3 for the exponent. The
    // modulus takes 257 bytes because its top bit is set and a 0x00 goes in front.
    ASSERT_EQ(encode_public_blob(*key, blob), 292);
    ASSERT_EQ(blob.size(), 292u);
    // The first 33 bytes run up to and including that 0x00. The nested lengths agree: 0x0108 = 261
    // + 3, 0x010d = 1 + 4 + 264, and 0x0120 = 15 + 4 + 269, which is 292 less the outer header.
    EXPECT_EQ(to_hex(blob.data(), 33),
              "30820120300d06092a864886f70d0101010500"
              "0382010d00"
              "30820108"
              "0282010100");
    EXPECT_EQ(to_hex(blob.data() + 289, 3), "020111");
    EXPECT_EQ(blob, openssl_spki(*key));

    // And what OpenSSL writes reads back to the same numbers, both in OpenSSL and here.
    const unsigned char* p = blob.data();
    // d2i moves the pointer it is given past what it read, hence the separate p.
    PkeyPtr theirs(d2i_PUBKEY(nullptr, &p, static_cast<long>(blob.size())));
    ASSERT_TRUE(theirs);
    RsaKeyPtr read_by_openssl = rsa_key_from_pkey(theirs.get());
    ASSERT_TRUE(read_by_openssl);
    // The 2 limits the comparison to n and e; without it the private numbers are compared as well.
    EXPECT_TRUE(same_numbers(*read_by_openssl, *key, 2));

    RsaKeyPtr ours;
    ASSERT_EQ(decode_public_blob(openssl_spki(*key), ours), 1);
    EXPECT_TRUE(same_numbers(*ours, *key, 2));
    // The reader started from a null pointer, so the key it made holds public numbers only.
    EXPECT_FALSE(ours->d);
}

TEST(KeyBlob, PrivateBlobIsOpenSslsPkcs8) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> blob;
    const int len = encode_private_blob(*key, blob);
    // No exact length here: the private numbers differ from key to key and may need fewer bytes or
    // an extra 0x00, so only a lower bound is checked.
    ASSERT_GT(len, 1100);
    ASSERT_EQ(blob.size(), static_cast<std::size_t>(len));
    // Skips the outer tag and its three length bytes, which depend on the key. The 21 bytes are
    // the version (3), the algorithm (15), and the octet string's tag, 0x82 and high length byte;
    // that last 04 means a content of 1024 to 1279 bytes.
    EXPECT_EQ(to_hex(blob.data() + 4, 21), "020100300d06092a864886f70d0101010500048204");
    EXPECT_EQ(blob, openssl_pkcs8(*key));

    const unsigned char* p = blob.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    ASSERT_NE(p8, nullptr);
    PkeyPtr theirs(EVP_PKCS82PKEY(p8));
    // The converted key does not depend on p8, so p8 can go before the result is checked.
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_TRUE(theirs);
    RsaKeyPtr read_by_openssl = rsa_key_from_pkey(theirs.get());
    ASSERT_TRUE(read_by_openssl);
    EXPECT_TRUE(same_numbers(*read_by_openssl, *key));

    RsaKeyPtr ours;
    // OpenSSL's bytes are masked first because the private reader takes only the masked form.
    ASSERT_EQ(decode_private_blob(masked(openssl_pkcs8(*key), kMask), kMask, ours), 1);
    EXPECT_TRUE(same_numbers(*ours, *key));
}

// Length octets in all three sizes, INTEGERs with and without the 0x00 in front: OpenSSL's
// encoding is the judge, and every blob reads back.
TEST(KeyBlob, EncodingAgreesWithOpenSslAcrossSizes) {
    struct Case {
        int modulus_bits;
        unsigned long exponent;
    };
    // The sizes sit on the encoding's edges. 1015 bits fill 127 bytes with the top bit clear, so
    // one length octet does; 1016 bits set that bit, and the extra 0x00 makes 128 bytes and the
    // form 81 80. 2040 bits reach 256 bytes (82 01 00), and 600000 bits reach 75001, which needs
    // 83. Exponents 0x80 and 0xff need a 0x00 in front, 0x7f does not.
    const Case cases[] = {{7, 3},       {8, 17},      {9, 0x80},  {1015, 65537}, {1016, 17},
                          {1024, 0x7f}, {2040, 0xff}, {4096, 17}, {16384, 17},   {600000, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modulus_bits);
        RsaKey key;
        key.n.reset(BN_new());
        key.e.reset(BN_new());
        // BN_RAND_TOP_ONE sets the highest bit, so the modulus has exactly the bit count asked
        // for; a shorter number could miss the edge under test. The number need not be a product
        // of two primes, as nothing here computes with the key.
        ASSERT_EQ(BN_rand(key.n.get(), c.modulus_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
        ASSERT_EQ(BN_set_word(key.e.get(), c.exponent), 1);
        std::vector<std::uint8_t> blob;
        ASSERT_GT(encode_public_blob(key, blob), 0);
        EXPECT_EQ(blob, openssl_spki(key));
        RsaKeyPtr back;
        ASSERT_EQ(decode_public_blob(blob, back), 1);
        EXPECT_TRUE(same_numbers(*back, key, 2));
    }
}

TEST(KeyBlob, EncodersNeedTheirNumbers) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> blob;
    // The shared key is const and used by other tests, so the numbers are removed from a copy.
    RsaKeyPtr public_only = test::copy_key(*key);
    // One missing private number is enough to stop the private encoder, while the public one looks
    // only at n and e. Encoders report failure with -1, decoders with 0.
    public_only->iqmp.reset();
    EXPECT_GT(encode_public_blob(*public_only, blob), 0);
    EXPECT_EQ(encode_private_blob(*public_only, blob), -1);
    public_only->e.reset();
    EXPECT_EQ(encode_public_blob(*public_only, blob), -1);
}

TEST(KeyBlob, PrivateBlobNeedsItsMask) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> blob;
    ASSERT_GT(encode_private_blob(*key, blob), 0);
    const auto file = masked(blob, kMask);

    RsaKeyPtr back;
    ASSERT_EQ(decode_private_blob(file, kMask, back), 1);
    EXPECT_TRUE(same_numbers(*back, *key));

    // A different mask, even by one bit in any position, turns a tag or the algorithm into
    // other bytes.
    for (std::size_t i = 0; i < 16; ++i) {
        std::uint8_t wrong[16];
        std::copy(std::begin(kMask), std::end(kMask), wrong);
        wrong[i] ^= 0x01;
        SCOPED_TRACE(i);
        // Starts from a filled key so that the null check below proves the failed read reset it.
        RsaKeyPtr k = test::copy_key(*key);
        EXPECT_EQ(decode_private_blob(file, wrong, k), 0);
        EXPECT_FALSE(k);
    }
}

TEST(KeyBlob, DecodingFillsTheGivenKeyOrResetsIt) {
    const RsaKey* a = shared_key(0);
    const RsaKey* b = shared_key(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<std::uint8_t> pub_b, prv_a;
    ASSERT_GT(encode_public_blob(*b, pub_b), 0);
    ASSERT_GT(encode_private_blob(*a, prv_a), 0);
    const auto file_a = masked(prv_a, kMask);

    // The public reader replaces n and e only; the private numbers stay.
    RsaKeyPtr key = test::copy_key(*a);
    // The address is kept to show that a successful read fills the caller's object instead of
    // replacing it.
    const RsaKey* object = key.get();
    ASSERT_EQ(decode_public_blob(pub_b, key), 1);
    EXPECT_EQ(key.get(), object);
    EXPECT_TRUE(same_numbers(*key, *b, 2));
    // After this read the object mixes b's public numbers with a's private ones, so it is not a
    // working pair until the private reader has replaced them all.
    EXPECT_EQ(BN_cmp(key->d.get(), a->d.get()), 0);
    EXPECT_EQ(BN_cmp(key->iqmp.get(), a->iqmp.get()), 0);

    // The private reader replaces all eight, in the same object.
    ASSERT_EQ(decode_private_blob(file_a, kMask, key), 1);
    EXPECT_EQ(key.get(), object);
    EXPECT_TRUE(same_numbers(*key, *a));

    // Any failure leaves no key behind, whatever was there.
    ASSERT_EQ(decode_public_blob(std::span(pub_b).first(100), key), 0);
    EXPECT_FALSE(key);
    // The failure above left the pointer null, so it is filled again; otherwise the next check
    // would pass without a reset.
    key = test::copy_key(*a);
    ASSERT_EQ(decode_private_blob(std::span(file_a).first(100), kMask, key), 0);
    EXPECT_FALSE(key);
}

// A public blob small enough to read: n = 0xC5, e = 17.
//   30 1b | 30 0d <rsaEncryption> 05 00 | 03 0a 00 | 30 07 | 02 02 00 c5 | 02 01 11
constexpr const char* kAlg = "300d 06092a864886f70d010101 0500";

// One blob for the public reader and its expected outcome. The exponent has no field because it is
// 17 in each accepted case.
struct PublicCase {
    const char* what;
    std::string hex;
    bool accepted;
    const char* n;  // hex of n when accepted ("" for zero)
};

// The reader is strict about tags and the algorithm bytes but loose about the rest: an outer
// length may be too long or padded with zeros, and bytes after the exponent are ignored. An
// INTEGER loses at most one leading 0x00 and must have something left: 02 01 00 is refused as a
// modulus, while 02 02 00 00 is read as zero.
TEST(KeyBlob, PublicReaderRules) {
    const std::string alg = kAlg;
    const std::string key = " 030a00 3007 020200c5 020111";
    const PublicCase cases[] = {
        {"as written", "301b" + alg + key, true, "c5"},
        {"unused-bits byte not zero", "301b" + alg + " 030a07 3007 020200c5 020111", true, "c5"},
        {"four length octets", "30840000001b" + alg + key, true, "c5"},
        {"non-minimal long form", "30811b" + alg + key, true, "c5"},
        {"outer length beyond the blob", "3084ffffffff" + alg + key, true, "c5"},
        {"trailing bytes", "301b" + alg + key + "deadbeef", true, "c5"},
        {"modulus without its 0x00", "301b" + alg + " 030a00 3007 0201c5 020111", true, "c5"},
        {"one 0x00 is taken off, not two", "301b" + alg + " 030a00 3007 02020000 020111", true, ""},
        {"empty", "", false, nullptr},
        {"indefinite length", "3080" + alg + key, false, nullptr},
        {"five length octets", "3085000000001b" + alg + key, false, nullptr},
        {"zero outer length", "3000" + alg + key, false, nullptr},
        {"outer tag", "311b" + alg + key, false, nullptr},
        {"algorithm tag", "301b 310d06092a864886f70d0101010500" + key, false, nullptr},
        {"other algorithm", "301b 300d06092a864886f70d0101050500" + key, false, nullptr},
        {"algorithm without NULL", "301b 300b06092a864886f70d010101" + key, false, nullptr},
        {"algorithm cut short", "301b 300d06092a864886f70d", false, nullptr},
        {"bit string tag", "301b" + alg + " 040a00 3007 020200c5 020111", false, nullptr},
        {"bit string length zero", "301b" + alg + " 030000 3007 020200c5 020111", false, nullptr},
        {"key sequence tag", "301b" + alg + " 030a00 3107 020200c5 020111", false, nullptr},
        {"key sequence length zero", "301b" + alg + " 030a00 3000 020200c5 020111", false, nullptr},
        {"modulus tag", "301b" + alg + " 030a00 3007 030200c5 020111", false, nullptr},
        {"modulus indefinite length", "301b" + alg + " 030a00 3007 028000c5 020111", false,
         nullptr},
        {"modulus long form past the end", "301b" + alg + " 030a00 3007 028400000100 00c5", false,
         nullptr},
        {"length octets past the end", "301b" + alg + " 030a00 3007 02840000", false, nullptr},
        {"modulus only a zero byte", "301b" + alg + " 030a00 3007 020100 020111", false, nullptr},
        {"modulus empty", "301b" + alg + " 030a00 3007 0200 020111", false, nullptr},
        {"exponent missing", "301b" + alg + " 030a00 3007 020200c5", false, nullptr},
        {"exponent cut short", "301b" + alg + " 030a00 3007 020200c5 0202 11", false, nullptr},
    };
    for (const PublicCase& c : cases) {
        SCOPED_TRACE(c.what);
        RsaKeyPtr key;
        EXPECT_EQ(decode_public_blob(from_hex(c.hex), key), c.accepted ? 1 : 0);
        EXPECT_EQ(bool(key), c.accepted);
        // The EXPECT above does not stop the test, so the pointer is checked again before it is
        // used.
        if (c.accepted && key) {
            EXPECT_EQ(hex_of(key->n), c.n);
            EXPECT_EQ(hex_of(key->e), "11");
            EXPECT_FALSE(key->d);
        }
    }
}

// A private blob with small numbers (the reader does not care that they make no key):
//   30 31 | 02 01 00 | <algorithm> | 04 1d | 30 1b | 02 01 00 | 8 x 02 01 xx
struct PrivateCase {
    const char* what;
    std::string hex;
    bool accepted;
};

// Both version INTEGERs need their tag, but their value is not checked. The algorithm must start
// right after a three-byte version: 02 7f ff passes although its length octet claims 127 bytes,
// and 02 02 00 00 fails because it pushes the algorithm one byte further on.
TEST(KeyBlob, PrivateReaderRules) {
    const std::string alg = kAlg;
    // Eight different values, so a number read into the wrong place shows. Each takes seven
    // characters with its space, which is why cutting 7 from the end removes exactly the last one.
    const std::string numbers = " 02010b 020111 020103 020105 020107 020109 02010d 02010f";
    const std::string inner = " 041d 301b 020100" + numbers;
    const PrivateCase cases[] = {
        {"as written", "3031 020100" + alg + inner, true},
        {"version 5", "3031 020105" + alg + inner, true},
        {"version bytes not looked at", "3031 027fff" + alg + inner, true},
        {"inner version 7", "3031 020100" + alg + " 041d 301b 020107" + numbers, true},
        {"long-form lengths", "30820031 020100" + alg + " 04811d 3084 0000001b 020100" + numbers,
         true},
        {"trailing bytes", "3031 020100" + alg + inner + "0000", true},
        {"indefinite length", "3080 020100" + alg + inner, false},
        {"version tag", "3031 030100" + alg + inner, false},
        {"algorithm not where the version ends", "3031 02020000" + alg + inner, false},
        {"other algorithm", "3031 020100 300d06092a864886f70d0101010501" + inner, false},
        {"octet string tag", "3031 020100" + alg + " 031d 301b 020100" + numbers, false},
        {"octet string length zero", "3031 020100" + alg + " 0400 301b 020100" + numbers, false},
        {"key sequence tag", "3031 020100" + alg + " 041d 311b 020100" + numbers, false},
        {"inner version tag", "3031 020100" + alg + " 041d 301b 040100" + numbers, false},
        {"seven numbers", "3031 020100" + alg + inner.substr(0, inner.size() - 7), false},
        {"last number empty",
         "3031 020100" + alg + " 041d 301b 020100" + numbers.substr(0, numbers.size() - 7) +
             " 0200",
         false},
        {"last number past the end",
         "3031 020100" + alg + " 041d 301b 020100" + numbers.substr(0, numbers.size() - 7) +
             " 02020f",
         false},
    };
    for (const PrivateCase& c : cases) {
        SCOPED_TRACE(c.what);
        RsaKeyPtr key;
        // The cases are written unmasked to stay readable, and masked only here.
        EXPECT_EQ(decode_private_blob(masked(from_hex(c.hex), kMask), kMask, key),
                  c.accepted ? 1 : 0);
        EXPECT_EQ(bool(key), c.accepted);
        if (c.accepted && key) {
            // The first, second and last of the eight numbers, enough to show that the reader
            // walked the whole row.
            EXPECT_EQ(hex_of(key->n), "0b");
            EXPECT_EQ(hex_of(key->e), "11");
            EXPECT_EQ(hex_of(key->iqmp), "0f");
        }
    }
}

TEST(KeyBlob, MaskedPrivateBlobIsAtMost4096Bytes) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> blob;
    ASSERT_GT(encode_private_blob(*key, blob), 0);
    // Bytes after the last number are ignored, so the padding alone decides.
    for (std::size_t size : {std::size_t(4096), std::size_t(4097)}) {
        auto padded = blob;
        // Padding comes before masking, so the added bytes are masked along with the rest, as in a
        // real file of that size.
        padded.resize(size, 0x00);
        RsaKeyPtr back;
        EXPECT_EQ(decode_private_blob(masked(padded, kMask), kMask, back), size <= 4096 ? 1 : 0)
            << size;
    }
}

// Every prefix of a real blob is refused (its last INTEGER is cut); every single-byte
// change is refused or gives a key, and never reads outside the blob.
TEST(KeyBlob, TruncationAndFlipSweep) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    std::vector<std::uint8_t> pub, prv;
    ASSERT_GT(encode_public_blob(*key, pub), 0);
    ASSERT_GT(encode_private_blob(*key, prv), 0);
    const auto file = masked(prv, kMask);

    // Accepts just two outcomes: 1 with a key that has its public numbers, or 0 with no key. A
    // success without numbers, or a failure that leaves a key behind, fails the sweep.
    auto decode_pub = [](std::span<const std::uint8_t> b) {
        RsaKeyPtr k;
        int r = decode_public_blob(b, k);
        return r == 1 ? (k && k->has_public()) : (r == 0 && !k);
    };
    auto decode_prv = [](std::span<const std::uint8_t> b) {
        RsaKeyPtr k;
        int r = decode_private_blob(b, kMask, k);
        return r == 1 ? (k && k->has_private()) : (r == 0 && !k);
    };

    // Starts at length 0, so the empty blob is covered too.
    for (std::size_t len = 0; len < pub.size(); ++len) {
        // Copied so the sanitizers see the exact end.
        std::vector<std::uint8_t> cut(pub.begin(), pub.begin() + static_cast<long>(len));
        RsaKeyPtr k;
        ASSERT_EQ(decode_public_blob(cut, k), 0) << len;
    }
    for (std::size_t len = 0; len < file.size(); ++len) {
        std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<long>(len));
        RsaKeyPtr k;
        ASSERT_EQ(decode_private_blob(cut, kMask, k), 0) << len;
    }
    // 0x01 makes the smallest change, 0x80 switches a length octet between short and long form (01
    // becomes 81), and 0xff inverts the whole byte.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
        for (std::size_t i = 0; i < pub.size(); ++i) {
            auto b = pub;
            b[i] ^= flip;
            ASSERT_TRUE(decode_pub(b)) << i;
        }
        for (std::size_t i = 0; i < file.size(); ++i) {
            auto b = file;
            b[i] ^= flip;
            ASSERT_TRUE(decode_prv(b)) << i;
        }
    }
}

TEST(RsaKey, ConvertsToAndFromOpenSsl) {
    const RsaKey* key = shared_key(0);
    ASSERT_NE(key, nullptr);
    // The size is in bytes: 256 for a 2048-bit modulus.
    EXPECT_EQ(key->size(), 256);

    PkeyPtr full = rsa_key_to_pkey(*key, true);
    ASSERT_TRUE(full);
    RsaKeyPtr back = rsa_key_from_pkey(full.get());
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_numbers(*back, *key));

    PkeyPtr pub = rsa_key_to_pkey(*key, false);
    ASSERT_TRUE(pub);
    back = rsa_key_from_pkey(pub.get());
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_numbers(*back, *key, 2));
    EXPECT_FALSE(back->d || back->p || back->iqmp);

    // Missing numbers make no key object; a key of another kind gives no numbers.
    RsaKeyPtr partial = test::copy_key(*key);
    // The private conversion needs the full set of numbers, the public one only n and e, so the
    // same key fails one and passes the other until n goes as well.
    partial->dmq1.reset();
    EXPECT_FALSE(rsa_key_to_pkey(*partial, true));
    EXPECT_TRUE(rsa_key_to_pkey(*partial, false));
    partial->n.reset();
    EXPECT_FALSE(rsa_key_to_pkey(*partial, false));
    // Without a modulus the size is 0, and asking for it is still allowed.
    EXPECT_EQ(partial->size(), 0);

    PkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    // An elliptic-curve key and a null pointer are both answered with a null result, so callers
    // have one failure to check for.
    EXPECT_FALSE(rsa_key_from_pkey(ec.get()));
    EXPECT_FALSE(rsa_key_from_pkey(nullptr));
}

}  // namespace
}  // namespace vtapa

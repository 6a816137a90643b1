// SPDX-License-Identifier: Apache-2.0
// SHA-256 against the vectors of FIPS 180-4's examples, the file digest against the digest
// of the same bytes, and Ed25519 signature checks against the test vectors of RFC 8032.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::from_hex;

// Checks SHA-256 over memory and over files, the conversion between bytes and hex text, and
// Ed25519 signature checking. The expected values are kept as hex: digests are turned into text to
// compare them, while keys and signatures are read into fixed-size arrays by hex_bytes before use.
// The hex test therefore also backs the signature tests, which stop at once if a vector does not
// convert. Most of the signature work is negative, changing one input at a time and expecting a
// refusal.
struct DigestVector {
    std::string text;
    const char* digest;
};

// The lengths exercise the padding: 56 bytes leave no room in the first 64-byte block for the
// marker and length, so a second is needed, and 1,000,000 bytes are exactly 15,625 blocks, so the
// padding fills a block of its own.
const DigestVector kSha256[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswersOfBytesAndFiles) {
    test::TempDir dir;
    for (const DigestVector& v : kSha256) {
        const std::vector<std::uint8_t> bytes(v.text.begin(), v.text.end());
        auto d = sha256(bytes);
        ASSERT_TRUE(d);
        EXPECT_EQ(hex_text(*d), v.digest) << v.text.size() << " bytes";

        // Read in pieces, the file gives the same digest and its size; a bound below the
        // size refuses it.
        const std::string path = dir.file("f");
        test::write_all(path, bytes);
        // The bound is inclusive: a file of exactly the allowed size is accepted.
        auto f = sha256_file(path, bytes.size());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size, bytes.size());
        EXPECT_EQ(hex_text(f->digest), v.digest);
        // For the empty text, size - 1 would wrap round to the largest size_t and refuse nothing.
        if (!bytes.empty()) {
            EXPECT_FALSE(sha256_file(path, bytes.size() - 1));
        }
    }
    EXPECT_FALSE(sha256_file(dir.file("missing"), 100));
    EXPECT_FALSE(sha256_file(dir.path(), 100));  // a folder is no regular file
}

TEST(HexText, BothWaysAndRefusals) {
    // The bytes cover a leading zero, which must keep both digits, and the digits on either side
    // of the step from 9 to a.
    const std::vector<std::uint8_t> bytes = {0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(hex_text(bytes), "009fa0ff");
    std::uint8_t out[4];
    // Reading accepts upper and lower case mixed, while hex_text writes lower case.
    ASSERT_TRUE(hex_bytes("009FA0ff", out));
    EXPECT_TRUE(std::equal(out, out + 4, bytes.begin()));
    // Four output bytes need exactly eight hex digits. The cases are one digit too few, one too
    // many, a letter outside the range, a space within the right length, and nothing at all.
    for (const char* bad : {"009fa0f", "009fa0fff", "009fa0fg", "00 9fa0f", ""}) {
        // The fill is not zero, so the OR below is 0 only if the refused call cleared all four
        // bytes.
        std::memset(out, 0x55, sizeof out);
        EXPECT_FALSE(hex_bytes(bad, out)) << bad;
        EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0) << bad << ": output not cleared";
    }
}

// All three fields are hex: 64 digits for the 32-byte key, 128 for the 64-byte signature, and any
// even number for the message, which may be empty.
struct SignatureVector {
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const SignatureVector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndEveryFlippedBitIsRefused) {
    for (const SignatureVector& v : kRfc8032) {
        Ed25519PublicKey key{};
        Ed25519Signature sig{};
        ASSERT_TRUE(hex_bytes(v.public_key, key));
        ASSERT_TRUE(hex_bytes(v.signature, sig));
        std::vector<std::uint8_t> message = from_hex(v.message);
        EXPECT_TRUE(ed25519_verify(key, message, sig)) << v.public_key;

        // Goes through all 512 bits, low bit of each byte first: bit 13 is mask 0x20 in byte 1.
        // Each round starts from a new copy, so exactly one bit is wrong.
        for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
            Ed25519Signature s = sig;
            s[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            EXPECT_FALSE(ed25519_verify(key, message, s)) << "signature bit " << bit;
        }
        // Steps of 7 try 37 of the 256 key bits; as 7 and 8 share no factor, the flips still reach
        // every bit position within a byte.
        for (std::size_t bit = 0; bit < key.size() * 8; bit += 7) {
            Ed25519PublicKey k = key;
            k[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            EXPECT_FALSE(ed25519_verify(k, message, sig)) << "key bit " << bit;
        }
        // An added zero byte must count as part of the message, also when the message was empty.
        std::vector<std::uint8_t> longer = message;
        longer.push_back(0);
        EXPECT_FALSE(ed25519_verify(key, longer, sig));
        // The empty message has no first byte to change. This alters message itself, so it has to
        // stay the last check of the round.
        if (!message.empty()) {
            message[0] ^= 1;
            EXPECT_FALSE(ed25519_verify(key, message, sig));
        }
    }
    // Another vector's signature is not this key's.
    Ed25519PublicKey key{};
    Ed25519Signature other{};
    ASSERT_TRUE(hex_bytes(kRfc8032[0].public_key, key));
    // Signature and message are a matching pair from the second vector, so the key is the only
    // thing wrong.
    ASSERT_TRUE(hex_bytes(kRfc8032[1].signature, other));
    EXPECT_FALSE(ed25519_verify(key, from_hex(kRfc8032[1].message), other));
}

TEST(Ed25519, KeyIdIsTheHeadOfTheKeysDigest) {
    Ed25519PublicKey key{};
    ASSERT_TRUE(hex_bytes(kRfc8032[0].public_key, key));
    // The id is 16 hex digits, which stand for 8 bytes.
    EXPECT_EQ(ed25519_key_id(key), "21fe31dfa154a261");
}

}  // namespace
}  // namespace vtapa

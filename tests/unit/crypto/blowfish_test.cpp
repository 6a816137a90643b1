// SPDX-License-Identifier: Apache-2.0
#include "crypto/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "blowfish_block.h"
#include "blowfish_test_helpers.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::blowfish_decrypt_block;
using test::blowfish_encrypt_block;
using test::from_hex;
using test::keyed;
using test::reverse_halves;
using test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Hex texts of one published case: the key has 1 to 24 bytes, the two blocks have 8 each.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The test vectors published with the algorithm's reference code, in its big-endian
// presentation: the fixed-key-length set, then the variable-key-length set.
const Vector kReference[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
    {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
    {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
    {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
    {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
    {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00", "FEDCBA9876543210", "03429E838CE2D14B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122", "FEDCBA9876543210", "AFD5AED1C1BC96A8"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233", "FEDCBA9876543210", "10851C0E3858DA9F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344", "FEDCBA9876543210", "E6F51ED79B9DB21F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455", "FEDCBA9876543210", "64A6E14AFD36B46F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566", "FEDCBA9876543210", "80C7D7D45A5479AD"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

std::string hex(std::span<const std::uint8_t> b) {
    return to_hex(b.data(), b.size());
}

bool same_state(const BlowfishState& a, const BlowfishState& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The same n and seed give the same bytes on every run, so a failure can be repeated.
Bytes pseudo_random(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
        // cycles: the lowest bit here just alternates.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

TEST(Blowfish, ReferenceVectorsWithTheHalvesByteReversed) {
    for (const auto& v : kReference) {
        const Bytes plain = from_hex(v.plain), cipher = from_hex(v.cipher);
        const auto st = keyed(from_hex(v.key));

        // Loaded big-endian, the halves are the very numbers the published cipher works on, so the
        // one-block functions need no reversal.
        std::uint32_t left = load_u32be(plain.data()), right = load_u32be(plain.data() + 4);
        blowfish_encrypt_block(left, right, *st);
        EXPECT_EQ(left, load_u32be(cipher.data())) << v.key;
        EXPECT_EQ(right, load_u32be(cipher.data() + 4)) << v.key;
        blowfish_decrypt_block(left, right, *st);
        EXPECT_EQ(left, load_u32be(plain.data())) << v.key;
        EXPECT_EQ(right, load_u32be(plain.data() + 4)) << v.key;

        // The block functions load each half little-endian: 01234567 89ABCDEF goes in as 67452301
        // EFCDAB89 and so yields the words 0x01234567 and 0x89ABCDEF again.
        Bytes block = reverse_halves(plain);
        blowfish_encrypt_blocks(block, *st);
        EXPECT_EQ(hex(block), hex(reverse_halves(cipher))) << v.key;
        blowfish_decrypt_blocks(block, *st);
        EXPECT_EQ(hex(block), hex(reverse_halves(plain))) << v.key;
    }
}

// The 18 P-words take 72 key bytes, the key cycled from its start as often as needed;
// bytes past the 72nd are never used.
TEST(Blowfish, KeySetupCyclesTheKeyOverTheEighteenWords) {
    const Bytes k16 = pseudo_random(16, 1), k56 = pseudo_random(56, 2), k72 = pseudo_random(72, 3);
    // Writes out in full the 72 bytes that setup should take from a shorter key: byte i is key[i %
    // size].
    auto cycled = [](const Bytes& key) {
        Bytes out;
        while (out.size() < 72) out.push_back(key[out.size() % key.size()]);
        return out;
    };
    Bytes k72_longer = k72;
    k72_longer.insert(k72_longer.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes k72_last_changed = k72;
    // Byte 71 is the last one used. A setup that stopped at, say, 56 bytes would pass the
    // k72_longer check but not this one.
    k72_last_changed[71] ^= 1;

    EXPECT_TRUE(same_state(*keyed(k16), *keyed(cycled(k16))));  // 4.5 times
    EXPECT_TRUE(same_state(*keyed(k56), *keyed(cycled(k56))));  // once, then wraps
    EXPECT_TRUE(same_state(*keyed(k72), *keyed(k72_longer)));
    EXPECT_FALSE(same_state(*keyed(k72), *keyed(k72_last_changed)));
    // Without its last byte the key starts over one byte sooner, at byte 55, and what follows
    // shifts.
    EXPECT_FALSE(same_state(*keyed(k56), *keyed(Bytes(k56.begin(), k56.end() - 1))));
}

// The length is a 16-bit count: none at all is a failure, and 65537 bytes count as one.
TEST(Blowfish, KeyLengthIsASixteenBitCount) {
    BlowfishState st;
    EXPECT_EQ(blowfish_key_setup({}, st) & 0xFFFF, 0xFFFFu);
    // 65536 & 0xFFFF is 0, so this key counts as empty. Failure shows as 0xFFFF in the low 16 bits
    // of the result; the bits above are left out of the comparison.
    EXPECT_EQ(blowfish_key_setup(Bytes(65536, 7), st) & 0xFFFF, 0xFFFFu);
    EXPECT_FALSE(keyed_blowfish(Bytes(65536, 7), st));
    EXPECT_TRUE(keyed_blowfish(Bytes(65537, 7), st));
    // 65537 & 0xFFFF is 1, so only huge[0] is used and the 65536 bytes of 9 after it must make no
    // difference.
    Bytes huge(65537, 9);
    huge[0] = 0x42;
    EXPECT_TRUE(same_state(*keyed(huge), *keyed({0x42})));
}

// The interleaved ECB code against one-block code of the test's own, for every count of
// blocks around the interleaving width.
TEST(Blowfish, InterleavedBlocksEqualTheOneBlockCode) {
    const auto st = keyed(pseudo_random(56, 4));
    for (std::size_t blocks = 0; blocks <= 37; ++blocks) {
        const Bytes plain = pseudo_random(8 * blocks, 100 + static_cast<std::uint32_t>(blocks));
        Bytes one = plain;
        for (std::size_t i = 0; i < one.size(); i += 8) {
            // Little-endian loads and stores, as the block functions treat the same bytes;
            // big-endian ones would give other ciphertext.
            std::uint32_t l = load_u32le(&one[i]), r = load_u32le(&one[i + 4]);
            blowfish_encrypt_block(l, r, *st);
            store_u32le(&one[i], l);
            store_u32le(&one[i + 4], r);
        }
        Bytes many = plain;
        blowfish_encrypt_blocks(many, *st);
        ASSERT_EQ(hex(many), hex(one)) << blocks << " blocks";

        // Decryption starts from ciphertext already found equal, so a failure from here on lies in
        // the decryption alone.
        for (std::size_t i = 0; i < one.size(); i += 8) {
            std::uint32_t l = load_u32le(&one[i]), r = load_u32le(&one[i + 4]);
            blowfish_decrypt_block(l, r, *st);
            store_u32le(&one[i], l);
            store_u32le(&one[i + 4], r);
        }
        ASSERT_EQ(hex(one), hex(plain)) << blocks << " blocks";
        blowfish_decrypt_blocks(many, *st);
        ASSERT_EQ(hex(many), hex(plain)) << blocks << " blocks";
    }
}

TEST(BlowfishBuffer, PaddedFormatAndRoundTrip) {
    const auto st = keyed(pseudo_random(16, 5));
    // The encrypted text holds one count byte, pad zero bytes and the data, with pad = 7 - n % 8
    // so that the whole fills its blocks. For 100 bytes: 7 - 4 = 3, and 1 + 3 + 100 = 104.
    struct Case {
        std::size_t n, encrypted, pad;
    } cases[] = {{0, 8, 7}, {1, 8, 6}, {6, 8, 1}, {7, 8, 0}, {8, 16, 7}, {9, 16, 6}, {100, 104, 3}};
    for (const auto& c : cases) {
        const Bytes plain = pseudo_random(c.n, 200 + static_cast<std::uint32_t>(c.n));
        const Bytes plain_copy = plain;
        // n + 8 is the most that can be needed: 1 count byte, up to 7 bytes of padding and the n
        // of data.
        Bytes out(c.n + 8, 0xEE);
        std::size_t length = 0;
        ASSERT_EQ(blowfish_encrypt_buffer(plain, out, length, *st), 1);
        ASSERT_EQ(length, c.encrypted) << c.n;
        EXPECT_EQ(plain, plain_copy) << "the input stays as it was";

        Bytes padded(out.begin(), out.begin() + length);
        // Decrypting the bare blocks shows the count and the padding, which
        // blowfish_decrypt_buffer leaves out of its output.
        blowfish_decrypt_blocks(padded, *st);
        Bytes expected(1, static_cast<std::uint8_t>(c.pad));
        expected.resize(1 + c.pad, 0);
        expected.insert(expected.end(), plain.begin(), plain.end());
        EXPECT_EQ(hex(padded), hex(expected)) << c.n;

        // blowfish_decrypt_buffer overwrites its input with the padded plain text and puts only
        // the data into back, so it gets a copy.
        Bytes data(out.begin(), out.begin() + length), back(c.n + 8, 0xEE);
        // No case yields 99, so a length that is left unset gets noticed.
        length = 99;
        const int ok = blowfish_decrypt_buffer(data, back, length, *st);
        EXPECT_EQ(hex(data), hex(expected)) << "decrypted in place";
        // An empty text encrypts to 8 bytes but comes back with result 0 and length 0, just as a
        // refusal does.
        if (c.n == 0) {
            EXPECT_EQ(ok, 0) << "no data byte remains";
            EXPECT_EQ(length, 0u);
        } else {
            EXPECT_EQ(ok, 1) << c.n;
            EXPECT_EQ(hex(std::span(back).first(length)), hex(plain)) << c.n;
        }
    }
}

TEST(BlowfishBuffer, EqualBlocksGiveEqualCiphertext) {
    const auto st = keyed(pseudo_random(56, 6));
    // 1 + 0 + 23 = 24 bytes: the first block takes the count and plain[0..6], and after the copy
    // the other two hold the same 8 bytes.
    Bytes plain = pseudo_random(23, 7);  // pad 0: blocks hold plain[7..14] and plain[15..22]
    std::copy(plain.begin() + 7, plain.begin() + 15, plain.begin() + 15);
    Bytes out(31);
    std::size_t length = 0;
    ASSERT_EQ(blowfish_encrypt_buffer(plain, out, length, *st), 1);
    ASSERT_EQ(length, 24u);
    // Each block is encrypted by itself, with nothing carried over from the one before, so equal
    // blocks match wherever they stand.
    EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + 16, out.begin() + 16));
}

// Only the count byte is set. The pad bytes after it stay pseudo-random, which lets the cases show
// that their values do not matter.
Bytes with_pad(std::size_t size, std::uint8_t pad) {
    Bytes b = pseudo_random(size, static_cast<std::uint32_t>(size * 256 + pad));
    b[0] = pad;
    return b;
}

// Padded plain texts made by hand: only the length and the pad count decide; the pad bytes
// and a pad count above 7 are taken as they stand.
TEST(BlowfishBuffer, DecryptionChecksTheLengthAndThatDataRemains) {
    const auto st = keyed(pseudo_random(24, 8));
    // The expected length is size - 1 - pad: 16 - 1 - 10 = 5. The count has to be compared before
    // it is subtracted, since 8 - 1 - 255 would wrap round to a huge length in unsigned
    // arithmetic.
    struct Case {
        const char* what;
        Bytes padded;
        std::size_t out_size;
        int ok;
        std::size_t length;
    } cases[] = {
        {"pad count 15 of 16 leaves nothing", with_pad(16, 15), 16, 0, 0},
        {"pad count 255 of 8", with_pad(8, 255), 16, 0, 0},
        {"pad count 10 of 16", with_pad(16, 10), 16, 1, 5},
        {"pad bytes that are not zero", with_pad(16, 3), 16, 1, 12},
        {"output one byte short", with_pad(16, 0), 14, 0, 0},
        {"output just large enough", with_pad(16, 0), 15, 1, 15},
    };
    for (const auto& c : cases) {
        Bytes data = c.padded;
        blowfish_encrypt_blocks(data, *st);
        Bytes out(c.out_size, 0xEE);
        std::size_t length = 99;
        EXPECT_EQ(blowfish_decrypt_buffer(data, out, length, *st), c.ok) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        if (c.ok) {
            // The data starts at 1 + pad: with a count of 10, it is bytes 11 to 15 of 16.
            EXPECT_EQ(hex(std::span(out).first(length)),
                      hex(std::span(c.padded).subspan(c.padded[0] + 1u)))
                << c.what;
        }
    }
}

TEST(BlowfishBuffer, BadLengthsAndSmallOutputsAreRefusedUntouched) {
    const auto st = keyed(pseudo_random(8, 9));
    // None of these is a positive multiple of 8. The refusal must come before the decryption in
    // place, so data has to be unchanged as well as out.
    for (std::size_t size : {0u, 4u, 12u, 17u}) {
        Bytes data = pseudo_random(size, 10), copy = data, out(32, 0xEE);
        std::size_t length = 99;
        EXPECT_EQ(blowfish_decrypt_buffer(data, out, length, *st), 0) << size;
        EXPECT_EQ(length, 0u) << size;
        EXPECT_EQ(data, copy) << size;
        EXPECT_EQ(out, Bytes(32, 0xEE)) << size;
    }
    // The pad is 7, and 1 + 7 + 8 = 16. The call must refuse as a whole rather than write the one
    // block that fits.
    Bytes out(8, 0xEE);  // 8 plain bytes need 16
    std::size_t length = 99;
    EXPECT_EQ(blowfish_encrypt_buffer(pseudo_random(8, 11), out, length, *st), 0);
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "crypto/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace vtapa {
namespace {

using test::to_hex;

// Checks MD5 through its four entry styles: a C string, a byte span, the init/update/final calls
// and a file path. Known answers anchor the results, and OpenSSL serves as a second opinion for
// lengths that have no published answer. The streaming tests follow the order init, any number of
// updates, then final, and compare digests as hex text so that a failure prints readably. Two
// further tests look inside the context itself.
struct Vector {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890"
     "123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The length comes from strlen, so the closing zero is not hashed and a text with a zero inside
// would be cut there. The span borrows the text and must not outlive it.
std::span<const std::uint8_t> bytes_of(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

std::string hex(const std::uint8_t digest[16]) {
    return to_hex(digest, 16);
}

TEST(Md5, Rfc1321SuiteWholeByteByByteAndSplitAtEveryOffset) {
    for (const auto& v : kRfc1321) {
        const auto data = bytes_of(v.text);
        std::uint8_t digest[16];
        md5_text(v.text, digest);
        EXPECT_EQ(hex(digest), v.digest) << "md5_text \"" << v.text << '"';
        EXPECT_EQ(hex(md5_bytes(data).data()), v.digest) << "md5_bytes \"" << v.text << '"';

        // One context serves all the streaming runs below, so md5_init must make it fresh again
        // after each md5_final.
        Md5Context ctx;
        md5_init(ctx);
        for (std::size_t i = 0; i < data.size(); ++i) md5_update(ctx, data.subspan(i, 1));
        md5_final(digest, ctx);
        EXPECT_EQ(hex(digest), v.digest) << "byte by byte \"" << v.text << '"';

        // Both ends are included: cut 0 and cut equal to the size make one of the two updates
        // empty, which must not change the digest.
        for (std::size_t cut = 0; cut <= data.size(); ++cut) {
            md5_init(ctx);
            md5_update(ctx, data.first(cut));
            md5_update(ctx, data.subspan(cut));
            md5_final(digest, ctx);
            EXPECT_EQ(hex(digest), v.digest) << "split at " << cut << " \"" << v.text << '"';
        }
    }
}

// Every length around the padding boundaries (55/56 and 63/64 bytes into a block), in
// uneven pieces, against OpenSSL's MD5.
TEST(Md5, AgreesWithOpenSslAtEveryLengthUpToFiveBlocks) {
    std::vector<std::uint8_t> data(320);
    // Since 131 is odd, the values repeat only after 256 bytes (7, 138, 13, ...), so a block
    // hashed twice or out of order would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::uint8_t expected[16];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), n, expected, &len, EVP_md5(), nullptr), 1);
        Md5Context ctx;
        md5_init(ctx);
        // The piece sizes run 1, 14, 27, 40, 53, 66, 79, 22, 35, so pieces start at 0, 1, 15, 42,
        // 82 and so on, and some are longer than a block. The min trims the last piece to n; for n
        // = 0 no update happens at all.
        for (std::size_t at = 0, step = 1; at < n; at += step, step = step % 70 + 13)
            md5_update(ctx, std::span(data).subspan(at, std::min(step, n - at)));
        std::uint8_t digest[16];
        md5_final(digest, ctx);
        EXPECT_EQ(hex(digest), hex(expected)) << "length " << n;
    }
}

TEST(Md5, FinalClearsTheWholeContext) {
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, bytes_of("secret text"));
    std::uint8_t digest[16];
    md5_final(digest, ctx);
    Md5Context zero;
    // memset also zeroes any padding inside the struct, so memcmp can compare every byte.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// The bit count is 64 bits: its low word carries into the high word, and both go into the
// padding.
TEST(Md5, BitCountCarriesIntoItsHighWord) {
    Md5Context ctx;
    md5_init(ctx);
    ctx.count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits
    // Two bytes add 16 bits: 2^32 - 8 + 16 = 2^32 + 8, which leaves 8 in the low word and 1 in the
    // high word.
    md5_update(ctx, bytes_of("ab"));
    EXPECT_EQ(ctx.count[0], 8u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, FileDigestsTheWholeContentInPieces) {
    test::TempDir dir;
    std::vector<std::uint8_t> big(5000);
    // Mixing in i >> 8 makes each run of 256 bytes differ from the one before: byte 0 is 0, byte
    // 256 is 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    test::write_all(dir.file("big"), big);
    test::write_text(dir.file("abc"), "abc");
    test::write_text(dir.file("empty"), "");

    std::uint8_t digest[16];
    ASSERT_EQ(md5_file(dir.file("big").c_str(), digest), 1);
    EXPECT_EQ(hex(digest), hex(md5_bytes(big).data()));
    ASSERT_EQ(md5_file(dir.file("abc").c_str(), digest), 1);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(md5_file(dir.file("empty").c_str(), digest), 1);
    EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

    // The buffer still holds the empty file's digest, so it gets a known fill before the failing
    // call.
    std::memset(digest, 0xA5, sizeof digest);
    EXPECT_EQ(md5_file(dir.file("missing").c_str(), digest), 0);
    EXPECT_EQ(hex(digest), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5") << "untouched";
}

}  // namespace
}  // namespace vtapa

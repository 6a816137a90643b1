// SPDX-License-Identifier: Apache-2.0
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace vtapa {
namespace {

std::string encode(std::string_view data) {
    std::string out(base64_encoded_size(data.size()), '\0');
    out.resize(base64_encode(as_bytes(data), out));
    return out;
}

// The vectors of RFC 4648, section 10, both ways.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(plain), text);
        std::vector<std::uint8_t> out(std::string_view(text).size() / 4 * 3);
        const std::size_t n = base64_decode(text, out);
        EXPECT_EQ(as_text(std::span(out).first(n)), plain) << text;
    }
}

TEST(Base64, EveryByteValueAtEveryTailLengthRoundTrips) {
    // 258 bytes hold every value, 255 down to 0, and then 255 and 254 again. Lengths 256, 257 and
    // 258 leave tails of 1, 2 and 0 bytes after whole groups of three.
    std::vector<std::uint8_t> data(256 + 2);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t n : {256u, 257u, 258u}) {
        const auto part = std::span<const std::uint8_t>(data).first(n);
        std::string text(base64_encoded_size(n), '\0');
        ASSERT_EQ(base64_encode(part, text), text.size());
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        std::vector<std::uint8_t> back(text.size() / 4 * 3);
        ASSERT_EQ(base64_decode(text, back), n);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), back.begin())) << n;
    }
}

TEST(Base64, DecodingResults) {
    struct Case {
        const char* text;
        // Three bytes per group, less one for each "=" at the end but two at the most: "===="
        // gives 1.
        std::size_t result;
        const char* bytes;  // the 3 * length / 4 bytes written, as text
    } cases[] = {
        {"Zg==", 1, "f\0\0"},
        {"Zm8=", 2, "fo\0"},
        {"====", 1, "\0\0\0"},            // "=" is the value 0 anywhere
        {"Zm=v", 3, "f`/"},               // not at the end: no byte less
        {"Zm9v!mFy", 0, "\0\0\0\0\0\0"},  // outside the alphabet: refused, output cleared
        {"Zm9\n", 0, "\0\0\0"},
        {"Zm9vYmF\x80", 0, "\0\0\0\0\0\0"},
    };
    for (const auto& c : cases) {
        const std::string_view text(c.text);
        // The 0xEE filling shows that a refusal really clears the output, the bytes of an earlier
        // good group included: "Zm9v!mFy" leaves six zeros.
        std::vector<std::uint8_t> out(text.size() / 4 * 3, 0xEE);
        EXPECT_EQ(base64_decode(text, out), c.result) << c.text;
        EXPECT_EQ(as_text(out), std::string_view(c.bytes, out.size())) << c.text;
    }
}

TEST(Base64, BadLengthIsReportedOnStandardErrorOnly) {
    std::vector<std::uint8_t> out(16, 0xEE);
    for (const char* text : {"Zg=", "Zm9vY", "A"}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(base64_decode(text, out), 0u) << text;
        // Fetching the text also ends the capture, which has to happen before the next round can
        // start a new one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Size is not in multiple of 4 bytes.\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // A bad length is refused before anything is written, unlike a bad character, which clears the
    // output.
    EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xEE));
}

TEST(Base64, OutputsTooSmallAreRefusedUntouched) {
    std::string text(3, '#');
    EXPECT_EQ(base64_encode(as_bytes("foob"), text), 0u);  // needs 8
    EXPECT_EQ(text, "###");

    std::vector<std::uint8_t> out(5, 0xEE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(base64_decode("Zm9vYg==", out), 0u);  // writes 6, though 4 are data
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, std::vector<std::uint8_t>(5, 0xEE));
    EXPECT_EQ(base64_decode("", out), 0u);
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "crypto/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace vtapa {
namespace {

TEST(Crc32, CheckValues) {
    struct Case {
        const char* text;
        std::uint32_t crc;
    } cases[] = {
        {"", 0x00000000},
        {"123456789", 0xCBF43926},
        {"abc", 0x352441C2},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    const auto built = crc32_build_table();
    for (const auto& c : cases) {
        const std::string_view text(c.text);
        EXPECT_EQ(crc32(text), c.crc) << c.text;
        EXPECT_EQ(crc32_with_table(as_bytes(text), kCrc32Table), c.crc) << c.text;
        EXPECT_EQ(crc32_with_table(as_bytes(text), built), c.crc) << c.text;
    }
}

TEST(Crc32, BuiltTableEqualsTheConstantTable) {
    EXPECT_EQ(crc32_build_table(), kCrc32Table);
}

// The fast path (slicing, and folding for longer inputs) against the one-byte-at-a-time
// loop, at every length across the folding thresholds and at every alignment.
TEST(Crc32, FastPathAgreesWithTheBytewiseLoop) {
    std::vector<std::uint8_t> data(1200);
    std::uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; offset + n <= data.size(); n += (n < 300 ? 1 : 37)) {
            const auto part = std::span<const std::uint8_t>(data).subspan(offset, n);
            ASSERT_EQ(crc32(part), crc32_with_table(part, kCrc32Table))
                << "offset " << offset << " length " << n;
        }
    }
    // Long runs of zero and of one bits.
    for (std::uint8_t fill : {0x00, 0xFF}) {
        std::vector<std::uint8_t> same(777, fill);
        EXPECT_EQ(crc32(same), crc32_with_table(same, kCrc32Table)) << int(fill);
    }
}

}  // namespace
}  // namespace vtapa

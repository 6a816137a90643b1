// SPDX-License-Identifier: Apache-2.0
#include "identity/random_text.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vtapa {
namespace {

TEST(RandomPrintable, DrawsEveryPrintableCodeEquallyOften) {
    constexpr int kPerCode = 2000;
    std::vector<char> text(95 * kPerCode);
    ASSERT_TRUE(random_printable(text));
    std::array<int, 95> count{};
    for (char c : text) {
        ASSERT_GE(c, 32);
        ASSERT_LE(c, 126);
        ++count[static_cast<unsigned char>(c) - 32];
    }
    // Mapping a byte with a plain remainder would favour the first 66 codes by half again;
    // the averages of the two groups stay within a few percent of each other.
    double low = 0, high = 0;
    for (int i = 0; i < 95; ++i) {
        EXPECT_GT(count[i], 0) << "code " << i + 32;
        (i < 66 ? low : high) += count[i];
    }
    EXPECT_NEAR((low / 66) / (high / 29), 1.0, 0.05);
}

}  // namespace
}  // namespace vtapa

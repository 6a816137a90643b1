// SPDX-License-Identifier: Apache-2.0
// The shared secret: 32 characters spread evenly over the printable codes 32 to 126.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "wapa/shared_secret.h"

namespace vtapa {
namespace {

TEST(SharedSecret, BytesMapOntoPrintableCodesWithoutBias) {
    // Every code is reached by exactly two byte values; the 66 bytes above them, which
    // would favour the first codes, are passed over.
    const std::uint8_t random[] = {0, 94, 95, 189, 190, 255, 1, 200, 96};
    char out[6] = {};
    EXPECT_EQ(secret_characters(random, out, 0), 6u);
    EXPECT_EQ(std::string(out, 6), std::string(" ~ ~!!"));

    // Filling goes on where it stopped and ends at the output's size.
    char two[2] = {};
    EXPECT_EQ(secret_characters(std::span(random).first(1), two, 0), 1u);
    EXPECT_EQ(secret_characters(std::span(random).subspan(4), two, 1), 2u);
    EXPECT_EQ(std::string(two, 2), " !");
}

TEST(SharedSecret, FreshSecretsArePrintableZeroTerminatedAndDiffer) {
    SharedSecret a, b;
    ASSERT_TRUE(make_shared_secret(a));
    ASSERT_TRUE(make_shared_secret(b));
    EXPECT_EQ(a[32], '\0');
    for (int i = 0; i < 32; ++i) {
        EXPECT_GE(a[i], 32);
        EXPECT_LE(a[i], 126);
    }
    EXPECT_NE(std::string(a.data(), 32), std::string(b.data(), 32));
}

}  // namespace
}  // namespace vtapa

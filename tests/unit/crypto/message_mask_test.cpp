// SPDX-License-Identifier: Apache-2.0
#include "crypto/message_mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtapa {
namespace {

// Checks that masking a buffer in place XORs it with a repeating 16-byte mask, returns the number
// of bytes handled, and restores the buffer when applied twice.
const std::array<std::uint8_t, 16> kMask = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST(MessageMask, CyclesTheSixteenBytesAndUndoesItself) {
    // Twenty bytes run past the mask's end: byte 17 holds 0x01 and meets mask byte 1, giving 0x03.
    std::vector<std::uint8_t> buf(20);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(0xF0 + i);
    const auto original = buf;
    EXPECT_EQ(message_mask(buf, kMask), 20u);
    for (std::size_t i = 0; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], original[i] ^ kMask[i % 16]) << "byte " << i;
    EXPECT_EQ(message_mask(buf, kMask), 20u);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(message_mask(std::span<std::uint8_t>(), kMask), 0u);
}

}  // namespace
}  // namespace vtapa

#include "crypto/message_mask.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/settings.h"
#include "test_support.h"

namespace vtapa {
namespace {

const std::array<std::uint8_t, 16> kMask = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST(MessageMask, CyclesTheSixteenBytesAndUndoesItself) {
    std::vector<std::uint8_t> buf(20);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(0xF0 + i);
    const auto original = buf;
    EXPECT_EQ(message_mask_with(buf, kMask), 20u);
    for (std::size_t i = 0; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], original[i] ^ kMask[i % 16]) << "byte " << i;
    EXPECT_EQ(message_mask_with(buf, kMask), 20u);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(message_mask_with(std::span<std::uint8_t>(), kMask), 0u);
}

std::vector<std::uint8_t> masked_zeros(std::size_t n) {
    std::vector<std::uint8_t> buf(n, 0);
    EXPECT_EQ(message_mask(buf), n);
    return buf;
}

std::vector<std::uint8_t> cycled(const std::array<std::uint8_t, 16>& mask, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = mask[i % 16];
    return out;
}

// The mask comes from the "msgmask" setting at every call.
TEST(MessageMask, ReadsTheSettingAtEveryCall) {
    test::IsolatedUser user;
    EXPECT_EQ(masked_zeros(18), cycled(default_message_mask(), 18));

    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_READ | KEY_WRITE, &key), 0);
    ASSERT_EQ(RegSetValueExA(key, "msgmask", 0, REG_BINARY, kMask.data(), 16), 0);
    EXPECT_EQ(masked_zeros(18), cycled(kMask, 18));

    ASSERT_EQ(RegDeleteValueA(key, "msgmask"), 0);
    RegCloseKey(key);
    EXPECT_EQ(masked_zeros(18), cycled(default_message_mask(), 18));
}

}  // namespace
}  // namespace vtapa

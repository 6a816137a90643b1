// SPDX-License-Identifier: Apache-2.0
// The install's day offset from the store mask "cache", and the date it moves.
#include <gtest/gtest.h>

#include "p2g/fetch.h"
#include "platform/win32.h"
#include "settings/registry_values.h"
#include "test_support.h"

namespace vtapa {
namespace {

// Proves how four mask words become a day count and how that count moves a date. The first test
// stores raw registry bytes in an isolated user's settings and reads the offset back from the same
// place, so the mask must be written before each reading. The second test needs no stored state
// and passes the day count in directly.
void set_cache(DWORD type, const std::vector<std::uint8_t>& value) {
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "cache", 0, type, value.data(), DWORD(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(DayOffset, SumOfTheMaskWordsModulo365) {
    test::IsolatedUser user;
    EXPECT_FALSE(install_day_offset());  // no "cache": no offset

    // Words are little-endian: 6c010000 is 0x16c, or 364. Four words of ffffffff wrap to
    // 4294967292, which leaves 247; an unwrapped 64-bit sum would leave 270.
    struct Case {
        const char* mask;
        std::uint32_t days;
    } cases[] = {
        {"01000000 02000000 03000000 04000000", 10},
        {"6c010000 00000000 00000000 00000000", 364},
        {"6d010000 00000000 00000000 00000000", 0},
        // The sum is taken modulo 2^32 before modulo 365.
        {"00000080 00000080 05000000 00000000", 5},
        {"ffffffff ffffffff ffffffff ffffffff", 247},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        set_cache(REG_BINARY, test::from_hex(c.mask));
        auto days = install_day_offset();
        ASSERT_TRUE(days);
        EXPECT_EQ(*days, c.days);
    }
    // A string value under the same name counts as no offset, even right after a valid mask.
    set_cache(REG_SZ, {'1', '2', '3', 0});
    EXPECT_FALSE(install_day_offset());
}

TEST(DayOffset, ShiftsTheDateByWholeDays) {
    struct Case {
        win32::SYSTEMTIME from;
        std::uint32_t days;
        WORD year, month, day;
    } cases[] = {
        {{2009, 3, 6, 7, 13, 46, 0, 0}, 0, 2009, 3, 7},
        {{2009, 3, 6, 7, 13, 46, 0, 0}, 300, 2010, 1, 1},
        {{2009, 3, 6, 7, 13, 46, 0, 0}, 364, 2010, 3, 6},
        {{2008, 2, 4, 28, 13, 46, 0, 0}, 1, 2008, 2, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        win32::SYSTEMTIME t = c.from;
        ASSERT_EQ(shift_date(t, c.days), 1);
        EXPECT_EQ(t.wYear, c.year);
        EXPECT_EQ(t.wMonth, c.month);
        EXPECT_EQ(t.wDay, c.day);
        EXPECT_EQ(t.wHour, 13);
        EXPECT_EQ(t.wMinute, 46);
    }
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Calendar times and file times.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/win32.h"

namespace {

using namespace win32;

// The high half is widened to 64 bits before the shift, because shifting a 32-bit DWORD by 32 is
// undefined. A high half of 1 and a low half of 5 give 4294967301.
std::uint64_t ticks(const FILETIME& ft) {
    return std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// Inverse of ticks(): the first cast keeps the low 32 bits and the shift brings down the rest.
// FILETIME lists its low half first, so the order of the two initialisers matters.
FILETIME filetime(std::uint64_t t) {
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

TEST(SystemTime, KnownInstantsBothWays) {
    struct Case {
        SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
        std::uint64_t ticks;
    };
    // 116444736000000000 is the distance from 1601 to 1970 in 100 ns ticks, so a Unix time becomes
    // a file time as base + seconds * 10000000. The row for 2000 covers a leap day in a century
    // year, one millisecond before midnight.
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{1994, 11, 0, 6, 8, 49, 37, 0}, 116444736000000000ull + 784111777ull * 10000000},
        {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull},
        {{2009, 3, 6, 7, 13, 46, 0, 0}, 116444736000000000ull + 1236433560ull * 10000000},
        {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
    };
    for (const auto& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
        EXPECT_EQ(ticks(ft), c.ticks) << c.st.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // Eight WORDs leave no padding, so comparing bytes compares the fields. The weekday is
        // among them, so a new row needs its true day of week or this fails.
        EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0) << c.st.wYear;
    }
}

// The page check moves a date by whole days through the file time.
TEST(SystemTime, DaysAddedCrossMonthsAndYears) {
    const SYSTEMTIME start{2009, 12, 4, 31, 13, 46, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&start, &ft));
    // 24 * 3600 seconds of 10000000 ticks each.
    const std::uint64_t day = 864000000000ull;
    struct Case {
        std::uint64_t days;
        WORD year, month, day_of_month, day_of_week;
    };
    // The start is a Thursday. Adding 59 days passes the 31 of January and lands on 28 February;
    // 59 mod 7 is 3, hence Sunday (0). One more day gives 1 March, as 2010 has no leap day, and
    // 364 days are 52 whole weeks, so Thursday returns.
    const Case cases[] = {
        {1, 2010, 1, 1, 5}, {59, 2010, 2, 28, 0}, {60, 2010, 3, 1, 1}, {364, 2010, 12, 30, 4}};
    for (const auto& c : cases) {
        FILETIME moved = filetime(ticks(ft) + c.days * day);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&moved, &st));
        EXPECT_EQ(st.wYear, c.year) << c.days;
        EXPECT_EQ(st.wMonth, c.month) << c.days;
        EXPECT_EQ(st.wDay, c.day_of_month) << c.days;
        EXPECT_EQ(st.wDayOfWeek, c.day_of_week) << c.days;
        EXPECT_EQ(st.wHour, 13);
        EXPECT_EQ(st.wMinute, 46);
    }
}

TEST(SystemTime, RefusesWhatIsNoInstant) {
    // Each row breaks one rule: a date before 1601, a month or day out of range (29 February 1900
    // included, since that century year is not leap), or a time field one past its maximum.
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {2009, 13, 0, 1, 0, 0, 0, 0},   {2009, 0, 0, 1, 0, 0, 0, 0},
        {2009, 2, 0, 29, 0, 0, 0, 0},  {1900, 2, 0, 29, 0, 0, 0, 0},   {2009, 4, 0, 31, 0, 0, 0, 0},
        {2009, 1, 0, 0, 0, 0, 0, 0},   {2009, 1, 0, 1, 24, 0, 0, 0},   {2009, 1, 0, 1, 0, 60, 0, 0},
        {2009, 1, 0, 1, 0, 0, 60, 0},  {2009, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& st : bad) {
        FILETIME ft{1, 1};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The smallest value with the top bit set, which is negative when read as a signed 64-bit
    // count.
    FILETIME too_late = filetime(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&too_late, &st));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "p2g/check_names.h"

#include <cstdio>

#include "crypto/crc32.h"

namespace vtapa {
namespace {

// A number as the names write it: at least two digits ("%02d"), so 5 is 05 and 743 is 743.
std::string two_digits(int n) {
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "%02d", n);
    return std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

std::string hex8(std::uint32_t v) {
    // Eight digits and the terminating NUL; the zero padding keeps small values at full width, so
    // 0x1f becomes "0000001f".
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return std::string(buf, 8);
}

}  // namespace

// Counting 31 days for every month keeps dates apart without a calendar: 1 March 2025 gives 372 +
// 62 + 0 = 434.
int quarter_hour_day(int year, int month, int day) {
    return (year % 2 != 0 ? 372 : 0) + (month - 1) * 31 + (day - 1);
}

// 31 August gives 1 * 31 + 30 = 61, as would day 31 of February.
int half_day_day(int month, int day) {
    return ((month - 1) % 6) * 31 + (day - 1);
}

CheckFile quarter_hour_file(std::string_view prefix, int d, int hour, int quarter) {
    std::string name1 = std::string(prefix) + "Day" + two_digits(d);
    std::string name2 = name1 + "Hour" + two_digits(hour);
    std::string name3 = name2 + "Qtr" + two_digits(quarter);
    std::string name4 = name3 + std::string(prefix);
    return {hex8(crc32(name1)) + "/" + hex8(crc32(name2)) + "/" + hex8(crc32(name3)) + ".txt",
            hex8(crc32(name4))};
}

CheckFile half_day_file(std::string_view prefix, int e, int half) {
    std::string name1 = std::string(prefix) + "_Day" + two_digits(e);
    std::string name2 = name1 + "Hour" + two_digits(half);
    std::string name3 = name2 + std::string(prefix);
    return {hex8(crc32(name1)) + "/" + hex8(crc32(name2)) + ".htm", hex8(crc32(name3))};
}

CheckFile quarter_hour_file(std::string_view prefix, const CheckDate& date) {
    return quarter_hour_file(prefix, quarter_hour_day(date.year, date.month, date.day), date.hour,
                             date.minute / 15);
}

// Hours 0 to 11 give half 0, hours 12 to 23 half 1.
CheckFile half_day_file(std::string_view prefix, const CheckDate& date) {
    return half_day_file(prefix, half_day_day(date.month, date.day), date.hour / 12);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The names and contents of a site's check files. A site publishes, under its base URL, one
// small file per quarter of an hour (or per half day) whose path and 8-character body are
// CRC-32 values of texts built from its name prefix and the date; the check computes the
// same from the server's date and compares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtapa {

// A date as the check reads it: year, month 1..12, day 1..31, hour 0..23, minute 0..59.
struct CheckDate {
    int year;
    int month;
    int day;
    int hour;
    int minute;
};

// The file a site serves at one moment: its path below the base URL and its body.
struct CheckFile {
    std::string page_name;
    std::string body;  // 8 lowercase hexadecimal digits, no line end
};

// Quarter-hour scheme: the day number (Y odd ? 372 : 0) + (Mo - 1) * 31 + (D - 1), 0..743,
// restarts every two years; months shorter than 31 days leave gaps.
int quarter_hour_day(int year, int month, int day);
// Half-day scheme: the day number ((Mo - 1) mod 6) * 31 + (D - 1), 0..185, restarts every
// half year.
int half_day_day(int month, int day);

// The file of the quarter-hour scheme for day number d, hour and quarter (0..3):
// "<c1>/<c2>/<c3>.txt", body <c4>, where c1..c4 are the CRCs of "%sDay%02d",
// "%sDay%02dHour%02d", "%sDay%02dHour%02dQtr%02d" and the last followed by the prefix again.
CheckFile quarter_hour_file(std::string_view prefix, int d, int hour, int quarter);
// The file of the half-day scheme for day number e and half (0 or 1): "<c1>/<c2>.htm",
// body <c3>, the CRCs of "%s_Day%02d", "%s_Day%02dHour%02d" and the last followed by the
// prefix again.
CheckFile half_day_file(std::string_view prefix, int e, int half);

// The file due at a date under either scheme.
CheckFile quarter_hour_file(std::string_view prefix, const CheckDate& date);
CheckFile half_day_file(std::string_view prefix, const CheckDate& date);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Dates of the proleptic Gregorian calendar as day counts from 1970-01-01 and back, for
// every place that turns dates into numbers (HTTP dates, file times, the check files'
// days) without the C library's time-zone-bound calls.
#pragma once

#include <cstdint>
#include <string>

namespace vtapa {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

// Days from 1970-01-01 to the date (negative before it). A day past the month's end carries
// into the next month, as a calendar conversion does.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// 0 for Sunday to 6 for Saturday.
unsigned weekday_from_days(std::int64_t days);

bool is_leap_year(std::int64_t year);

// The system's calendar clock: seconds since 1970-01-01 00:00 UTC.
std::int64_t unix_seconds_now();
unsigned days_in_month(std::int64_t year, unsigned month);

// The system's calendar clock in milliseconds since 1970-01-01 00:00 UTC.
std::int64_t unix_milliseconds_now();

// "2026-01-02T03:04:05Z", or "2026-01-02T03:04:05.678Z" with milliseconds, for a time in
// milliseconds since 1970 (before it too).
enum class Rfc3339 { kSeconds, kMilliseconds };
std::string rfc3339_utc(std::int64_t unix_ms, Rfc3339 precision);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/calendar.h"

#include <chrono>
#include <cstdio>

namespace vtapa {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds towards minus infinity, so yoe stays within 0 to 399 for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::int64_t>(y - era * 400);
    // Months from March follow a pattern of 153 days per five months. For 2000-03-01 doy and doe
    // are 0 and era is 5, giving 730485 - 719468 = 11017.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + std::int64_t(d) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing; the last term keeps the era's final day, 146096, in
    // year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate out;
    out.day = doy - (153 * mp + 2) / 5 + 1;
    out.month = mp < 10 ? mp + 3 : mp - 9;
    out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
    return out;
}

unsigned weekday_from_days(std::int64_t days) {
    // 1970-01-01 was a Thursday.
    const std::int64_t w = (days + 4) % 7;
    // The remainder takes the sign of the dividend: day -5 gives -1, which becomes 6, a Saturday.
    return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t unix_milliseconds_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_leap_year(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

std::string rfc3339_utc(std::int64_t unix_ms, Rfc3339 precision) {
    constexpr std::int64_t kMsPerDay = 24 * 3600 * 1000;
    // Days and the time of day counted down to the day's start, also before 1970.
    std::int64_t days = unix_ms / kMsPerDay;
    std::int64_t of_day = unix_ms % kMsPerDay;
    // For -1 ms this gives day -1 and 86399999 ms, that is 1969-12-31T23:59:59.999Z.
    if (of_day < 0) {
        of_day += kMsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    const int ms = int(of_day % 1000);
    const int seconds = int(of_day / 1000);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d",
                  static_cast<long long>(date.year), date.month, date.day, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    std::string out = text;
    if (precision == Rfc3339::kMilliseconds) {
        std::snprintf(text, sizeof text, ".%03d", ms);
        out += text;
    }
    return out + "Z";
}

}  // namespace vtapa

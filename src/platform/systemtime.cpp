// Calendar times and file times: 100-nanosecond intervals since 1601-01-01 00:00 UTC, on the
// proleptic Gregorian calendar.
#include <cstdint>

#include "platform/last_error.h"
#include "platform/wininet.h"

namespace win32 {
namespace {

// Converts between calendar fields and 64-bit counts of 100-nanosecond ticks, in both directions
// by way of a whole day number. The day arithmetic counts from 1970-01-01, and one shared constant
// shifts it to the 1601 origin of file times. Encoding checks the fields before any arithmetic;
// decoding splits the count into days and a remainder within the day. Bad input sets the last
// error and returns FALSE with the output untouched.
constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to y-m-d (m 1..12); negative before it.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so January and February belong to the year before and a leap day
    // falls at the year's end.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives (0 + 2) / 5 + 0 = 0, and 29 February
    // gives (1683 + 2) / 5 + 28 = 365.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
    // For 1601-01-01 this is 4 * 146097 + 306 - 719468 = -134774.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. On an era's last day, 146096,
    // they leave 145999 and so year 399; a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(unsigned y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

const std::int64_t kEpoch1601 = days_from_civil(1601, 1, 1);

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // The month is checked before days_in_month uses it as an index. The year limits keep the day
    // difference non-negative and the ticks below 2^63; wDayOfWeek is not looked at.
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto days =
        static_cast<std::uint64_t>(days_from_civil(st->wYear, st->wMonth, st->wDay) - kEpoch1601);
    const std::uint64_t ms = days * kMsPerDay +
                             ((st->wHour * 60u + st->wMinute) * 60u + st->wSecond) * 1000ull +
                             st->wMilliseconds;
    const std::uint64_t ticks = ms * kTicksPerMs;
    ft->dwLowDateTime = static_cast<DWORD>(ticks);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks = std::uint64_t(ft->dwHighDateTime) << 32 | ft->dwLowDateTime;
    if (ticks > 0x7FFFFFFFFFFFFFFFull) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Whatever is finer than a millisecond is dropped, so a round trip can lose up to 9999 ticks.
    const std::uint64_t ms = ticks / kTicksPerMs;
    const auto days = static_cast<std::int64_t>(ms / kMsPerDay);
    const std::uint64_t in_day = ms % kMsPerDay;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days + kEpoch1601, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday; Sunday is 0.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    st->wHour = static_cast<WORD>(in_day / 3600000);
    st->wMinute = static_cast<WORD>(in_day / 60000 % 60);
    st->wSecond = static_cast<WORD>(in_day / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(in_day % 1000);
    return TRUE;
}

}  // namespace win32

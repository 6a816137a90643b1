// SPDX-License-Identifier: Apache-2.0
// The clock, the sleep of a thread, and calendar times: file times are 100-nanosecond
// intervals since 1601-01-01 00:00 UTC, on the proleptic Gregorian calendar.
#include "platform/time.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/calendar.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/wininet.h"

// Supplies a monotonic millisecond counter, a thread sleep and the conversions between calendar
// fields and file times. The conversions leave the calendar rules to the vtapa helpers and do only
// the range checks, the change of epoch and the tick arithmetic. They share constants but no
// changing state, so calls need no particular order.
ULONGLONG GetTickCount64() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

void Sleep(DWORD milliseconds) {
    // As a plain number INFINITE would end after about 49.7 days. pause() returns once a signal
    // handler has run, hence the loop.
    if (milliseconds == INFINITE) {
        for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace win32 {
namespace {

constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kMsPerDay = 86400000;

// Subtracted when encoding and added back when decoding, so the day number stored in a file time
// is 0 on 1601-01-01.
const std::int64_t kEpoch1601 = vtapa::days_from_civil(1601, 1, 1);

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // The order matters: the month must be known to be 1 to 12 before the day is compared with
    // that month's length.
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > vtapa::days_in_month(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto days = static_cast<std::uint64_t>(
        vtapa::days_from_civil(st->wYear, st->wMonth, st->wDay) - kEpoch1601);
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
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    const std::uint64_t ticks = std::uint64_t(ft->dwHighDateTime) << 32 | ft->dwLowDateTime;
    // Counts with the top bit set are refused, which also keeps the year within a WORD.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ms = ticks / kTicksPerMs;
    const auto days = static_cast<std::int64_t>(ms / kMsPerDay);
    const std::uint64_t in_day = ms % kMsPerDay;
    const vtapa::CivilDate date = vtapa::civil_from_days(days + kEpoch1601);
    st->wYear = static_cast<WORD>(date.year);
    st->wMonth = static_cast<WORD>(date.month);
    st->wDay = static_cast<WORD>(date.day);
    // 1601-01-01 was a Monday; Sunday is 0.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    // For in_day = 3723004 these give 3723004 / 3600000 = 1 hour, 62 % 60 = 2 minutes, 3723 % 60 =
    // 3 seconds and 4 milliseconds.
    st->wHour = static_cast<WORD>(in_day / 3600000);
    st->wMinute = static_cast<WORD>(in_day / 60000 % 60);
    st->wSecond = static_cast<WORD>(in_day / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(in_day % 1000);
    return TRUE;
}

}  // namespace win32

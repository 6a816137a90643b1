// SPDX-License-Identifier: Apache-2.0
// RFC 3339 time stamps in UTC (the site's log, the admin listing, the browser host's status),
// from the calendar's own day counts, before 1970 too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/calendar.h"

namespace vtapa {
namespace {

TEST(Calendar, StampsTimesInRfc3339Utc) {
    struct Case {
        std::int64_t unix_ms;
        const char* with_ms;
        const char* seconds;
    };
    for (const Case& c : {Case{0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
                          Case{951782400123, "2000-02-29T00:00:00.123Z", "2000-02-29T00:00:00Z"},
                          Case{1767323045678, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z"},
                          Case{4102444799999, "2099-12-31T23:59:59.999Z", "2099-12-31T23:59:59Z"},
                          Case{-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"}}) {
        EXPECT_EQ(rfc3339_utc(c.unix_ms, Rfc3339::kMilliseconds), c.with_ms) << c.unix_ms;
        EXPECT_EQ(rfc3339_utc(c.unix_ms, Rfc3339::kSeconds), c.seconds) << c.unix_ms;
    }
}

}  // namespace
}  // namespace vtapa

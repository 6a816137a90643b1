// The log's time stamps: RFC 3339 in UTC with milliseconds, from the calendar's own day
// counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/site_log.h"

namespace vtapa {
namespace {

TEST(SiteLog, StampsTimesInRfc3339Utc) {
    struct Case {
        std::int64_t unix_ms;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{951782400123, "2000-02-29T00:00:00.123Z"},
          Case{1767323045678, "2026-01-02T03:04:05.678Z"},
          Case{4102444799999, "2099-12-31T23:59:59.999Z"}, Case{-1, "1969-12-31T23:59:59.999Z"}})
        EXPECT_EQ(rfc3339_utc(c.unix_ms), c.text) << c.unix_ms;
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The check-file names and bodies of both schemes, against values computed independently
// from the naming rules ("%sDay%02d..." and "%s_Day%02d...", CRC-32 as "%08x").
#include <gtest/gtest.h>

#include "p2g/check_names.h"

namespace vtapa {
namespace {

struct NameCase {
    CheckDate date;
    int quarter_day;
    const char* quarter_page;
    const char* quarter_body;
    int half_day;
    const char* half_page;
    const char* half_body;
};

// Prefix "shop". The first row is 2009-03-07 13:46: day 440, hour 13, quarter 3 and day
// 68, half 1; the others turn a year, a month (with the gap after February) and a half
// year, and write a one-digit day as two digits.
const NameCase kCases[] = {
    {{2009, 3, 7, 13, 46},
     440,
     "64d160eb/0f356206/abb83cea.txt",
     "55c1afda",
     68,
     "d5e3b994/180f345a.htm",
     "bf4c6ab1"},
    {{2009, 12, 31, 23, 59},
     743,
     "ff9e8f08/2c7d179d/91afd15c.txt",
     "0f6da04b",
     185,
     "764989cf/268f6eb0.htm",
     "9d47e56b"},
    {{2010, 1, 1, 0, 0},
     0,
     "d6a35a12/51c7a862/d58b65db.txt",
     "3ded1c2a",
     0,
     "8d629620/9a88432c.htm",
     "d7d207a4"},
    {{2008, 2, 29, 12, 15},
     59,
     "d20816f3/7baab3b8/c9b57670.txt",
     "ec23d835",
     59,
     "89c9dac1/30f7380d.htm",
     "095c6781"},
    {{2008, 3, 1, 7, 30},
     62,
     "6ef79cb8/9e53256f/6a5e750d.txt",
     "8565c658",
     62,
     "3536508a/cb785b82.htm",
     "60831b85"},
    {{2009, 6, 30, 11, 59},
     556,
     "956b9ea8/593a22cd/49d400f2.txt",
     "6a516ba1",
     184,
     "014eb959/f7ff5592.htm",
     "61a9131b"},
    {{2009, 7, 1, 12, 0},
     558,
     "72d3b3af/900c082a/bf78f0f8.txt",
     "e6445cd9",
     0,
     "8d629620/ed8f73ba.htm",
     "eab22e14"},
    {{2008, 1, 6, 9, 5},
     5,
     "a6c9ae9d/7a233f61/6a274303.txt",
     "bba1eaf6",
     5,
     "fd0862af/c8b06c8b.htm",
     "a685abe6"},
};

TEST(CheckNames, BothSchemesAcrossTurns) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day
                                        << " " << c.date.hour << ":" << c.date.minute);
        EXPECT_EQ(quarter_hour_day(c.date.year, c.date.month, c.date.day), c.quarter_day);
        EXPECT_EQ(half_day_day(c.date.month, c.date.day), c.half_day);
        CheckFile q = quarter_hour_file("shop", c.date);
        EXPECT_EQ(q.page_name, c.quarter_page);
        EXPECT_EQ(q.body, c.quarter_body);
        CheckFile h = half_day_file("shop", c.date);
        EXPECT_EQ(h.page_name, c.half_page);
        EXPECT_EQ(h.body, c.half_body);
    }
}

TEST(CheckNames, MinutesAndHoursWithinOneFile) {
    // A quarter-hour file covers minutes 0-14, 15-29, ...; a half-day file hours 0-11 and
    // 12-23.
    EXPECT_EQ(quarter_hour_file("p", {2009, 3, 7, 13, 45}).page_name,
              quarter_hour_file("p", {2009, 3, 7, 13, 59}).page_name);
    EXPECT_NE(quarter_hour_file("p", {2009, 3, 7, 13, 44}).page_name,
              quarter_hour_file("p", {2009, 3, 7, 13, 45}).page_name);
    EXPECT_EQ(half_day_file("p", {2009, 3, 7, 0, 0}).body,
              half_day_file("p", {2009, 3, 7, 11, 59}).body);
    EXPECT_NE(half_day_file("p", {2009, 3, 7, 11, 59}).body,
              half_day_file("p", {2009, 3, 7, 12, 0}).body);
    // Day numbers repeat every two years and every half year.
    EXPECT_EQ(quarter_hour_file("p", {2011, 3, 7, 13, 46}).body,
              quarter_hour_file("p", {2009, 3, 7, 13, 46}).body);
    EXPECT_EQ(half_day_file("p", {2009, 9, 7, 13, 46}).body,
              half_day_file("p", {2004, 3, 7, 13, 46}).body);
}

}  // namespace
}  // namespace vtapa

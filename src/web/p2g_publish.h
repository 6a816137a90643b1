// SPDX-License-Identifier: Apache-2.0
// The site side of the page check: the tree of check files a participating site serves
// under its base URL, so that the check of every install finds the file it computes.
#pragma once

#include <cstddef>
#include <string>

namespace vtapa {

enum class P2gScheme { quarter_hour, half_day };

// The longest window of the quarter-hour scheme: its day numbers repeat after two years.
inline constexpr int kQuarterHourMaxDays = 731;

struct P2gPublishOptions {
    std::string prefix;  // the entry's name prefix
    P2gScheme scheme = P2gScheme::half_day;
    std::string out_dir;  // the folder served at the entry's base URL
    // Quarter-hour scheme only: the dates whose files are written, days whole days (UTC)
    // from year-month-day. Clients look up the server's date plus their install's day
    // offset (0 to 364 days), so a site publishes the window its clients will ask for.
    int from_year = 0;
    int from_month = 0;
    int from_day = 0;
    int days = 1;
};

// Writes every file of the half-day cycle (186 day numbers x 2 halves), or the quarter-hour
// files of the window (96 a day), each "<dir>/<crc>/<crc>.htm" or "<dir>/<crc>/<crc>/<crc>.txt"
// holding its 8 hexadecimal digits, world-readable, each replaced whole; plus an
// "index.html" for the date request when the folder has none. Gives the number of check
// files written, or -1 with error set.
long p2g_publish(const P2gPublishOptions& options, std::string& error);

}  // namespace vtapa

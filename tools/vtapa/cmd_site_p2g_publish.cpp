// SPDX-License-Identifier: Apache-2.0
// vtapa site p2g-publish: the check files a participating site serves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/number_text.h"
#include "command.h"
#include "web/p2g_publish.h"

namespace vtapa::tool {
namespace {

// Collects the publishing options and hands them to p2g_publish, which writes the check files and
// returns their number. Each option takes a value, so the arguments are read in pairs. Three flags
// remember which options were given, and the checks after the loop use them to demand a scheme, to
// refuse the date options with the half-day scheme and to fill in the current date for the
// quarter-hour scheme.
constexpr const char* kName = "site p2g-publish";

// The limit of 999,999,999 fits an int, so the cast loses nothing. On failure out keeps its
// earlier value, which leaves a default in place.
bool parse_int(const std::string& s, int& out) {
    auto v = read_number(s, Digits::kDecimal, 999'999'999);
    if (!v) return false;
    out = int(*v);
    return true;
}

// The length and dash tests come first, so the substr calls stay within the string. "2024-03-05"
// is cut at 0, 5 and 8 into 2024, 3 and 5, while "2024-3-5" is refused for its length. A failure
// in a later part can leave the earlier ones already stored in o; the caller then gives up on the
// whole command.
bool parse_date(const std::string& s, P2gPublishOptions& o) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    return parse_int(s.substr(0, 4), o.from_year) && parse_int(s.substr(5, 2), o.from_month) &&
           parse_int(s.substr(8, 2), o.from_day);
}

int run_publish(const std::vector<std::string>& args) {
    P2gPublishOptions o;
    bool have_scheme = false, have_days = false, have_from = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // This runs before the name is looked at, so an unknown option in last place is reported
        // as lacking a value.
        if (i + 1 >= args.size()) return usage_error(kName, "missing value after " + a);
        const std::string& v = args[++i];
        if (a == "--prefix") {
            o.prefix = v;
        } else if (a == "--out") {
            o.out_dir = v;
        } else if (a == "--scheme") {
            if (v == "quarter")
                o.scheme = P2gScheme::quarter_hour;
            else if (v == "half")
                o.scheme = P2gScheme::half_day;
            else
                return usage_error(kName, "--scheme is quarter or half");
            have_scheme = true;
        } else if (a == "--days") {
            if (!parse_int(v, o.days)) return usage_error(kName, "--days takes a number");
            have_days = true;
        } else if (a == "--from") {
            if (!parse_date(v, o)) return usage_error(kName, "--from takes YYYY-MM-DD");
            have_from = true;
        } else {
            return usage_error(kName, "unknown option " + a);
        }
    }
    if (o.prefix.empty() || o.out_dir.empty() || !have_scheme)
        return usage_error(kName, "needs --prefix, --scheme and --out");
    // The flags decide, not the values, so naming --days or --from at all is refused with the half
    // scheme, even with a value equal to the default.
    if (o.scheme == P2gScheme::half_day && (have_days || have_from))
        return usage_error(kName, "--days and --from belong to the quarter scheme");
    // Only a missing --from brings in the current date; --days alone therefore counts from today,
    // and without --days the default in P2gPublishOptions stands.
    if (o.scheme == P2gScheme::quarter_hour && !have_from) {
        using namespace std::chrono;
        // Flooring to days drops the time of day. The system clock counts in UTC, so around
        // midnight this date can differ from the local one.
        year_month_day today{floor<days>(system_clock::now())};
        o.from_year = int(today.year());
        // The calendar types for month and day convert explicitly to unsigned, not to int, hence
        // the two casts.
        o.from_month = int(unsigned(today.month()));
        o.from_day = int(unsigned(today.day()));
    }
    std::string error;
    long n = p2g_publish(o, error);
    // A negative number means failure, with the reason in error; otherwise n is the count to
    // print.
    if (n < 0) return failure(kName, error);
    std::printf("%ld check files in %s\n", n, o.out_dir.c_str());
    return kOk;
}

const Command publish_command{
    kName, "write the check files a site serves for the page check",
    "usage: vtapa site p2g-publish --prefix P --scheme quarter|half --out DIR\n"
    "                              [--days N] [--from YYYY-MM-DD]\n\n"
    "Writes into DIR, the folder a web server serves at the base URL of the site's check\n"
    "entry, the check files for the name prefix P, and \"index.html\" (whose Date the check\n"
    "reads) when DIR has none. Existing check files are replaced whole.\n\n"
    "  --scheme half     every file of the half-day cycle: 186 day numbers x 2 halves, 372\n"
    "                    files, valid for every date; --days and --from do not apply.\n"
    "  --scheme quarter  the quarter-hour files (96 a day) of N days (default 1, at most\n"
    "                    731, after which the names repeat) from the date given by --from\n"
    "                    (default: today, UTC). Clients ask for the server's date plus their\n"
    "                    install's day offset of 0 to 364 days, so a site that serves every\n"
    "                    install publishes the window of those dates and renews it daily.\n\n"
    "Exit status: 0 written; 1 failure; 2 usage error.\n",
    run_publish};

}  // namespace
}  // namespace vtapa::tool

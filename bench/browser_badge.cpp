// SPDX-License-Identifier: Apache-2.0
// The time from a navigation to its badge in headless Chromium: the extension loaded, the
// host installed into the profile, the browser test's sites running (tests/browser/), and
// chromium.mjs navigating one tab ROUNDS times to a site in no directory and ROUNDS times to
// the genuine site. Each time runs from the commit the browser reports
// (webNavigation.onCommitted) to the badge being set; the goal is a median of at most 5 ms
// for the site in no directory. Prints the table BENCHMARKS.md shows.
//
//   tests/netns.sh build/bench/vtapa_browser_bench [ROUNDS]     (scripts/bench-browser.sh)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser_run.h"

namespace {

constexpr double kGoalMs = 5.0;  // the median for a site in no directory

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = std::size_t(std::ceil(p / 100.0 * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VTAPA_IN_NETNS")) {
        std::fprintf(stderr, "vtapa_browser_bench: run it under tests/netns.sh\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    vtapa::test::BrowserRun run;
    if (!run.ready()) {
        std::fprintf(stderr, "vtapa_browser_bench: %s\n", run.why_not().c_str());
        return 1;
    }
    const vtapa::test::BrowserOutput out = run.node("chromium.mjs", "bench", rounds);
    const std::string last = out.out.substr(out.out.rfind('{'));
    const nlohmann::json times = nlohmann::json::parse(last, nullptr, false);
    if (out.status != 0 || !times.is_object()) {
        std::fprintf(stderr, "vtapa_browser_bench: chromium.mjs failed:\n%s", out.out.c_str());
        return 1;
    }
    std::printf("| site | navigations | p50 | p99 | max | goal |\n|---|---:|---:|---:|---:|---|\n");
    bool met = true;
    for (const char* kind : {"not-participating", "genuine"}) {
        const std::vector<double> v = times[kind].get<std::vector<double>>();
        const double p50 = percentile(v, 50);
        std::string goal = "—";
        if (std::string(kind) == "not-participating") {
            met = p50 <= kGoalMs;
            goal = std::string("p50 ≤ 5 ms ") + (met ? "✓" : "**missed**");
        }
        std::printf("| %s | %zu | %.2f ms | %.2f ms | %.2f ms | %s |\n", kind, v.size(), p50,
                    percentile(v, 99), percentile(v, 100), goal.c_str());
    }
    return met ? 0 : 1;
}

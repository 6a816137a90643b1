// SPDX-License-Identifier: Apache-2.0
// The browser host's answers: how fast "not participating" comes from the directory cache,
// and how many checks per second go through `vtapa browser-host` over its framing.
//   NotParticipating/vtapa      the cache's answer for a host in no directory, as the host
//                               gives it before anything else: the public and intranet
//                               directories and the P2G site list, validated by their stamps
//   NotParticipating/reference  the same answer from the uncached lookups the exports make:
//                               each file read and decoded anew (without the name lookup the
//                               exports would add before them)
//   BrowserHostChecks/not-participating  checks per second through the host process, 64 in
//                               flight: framing, JSON, the cache's answer
//   BrowserHostChecks/genuine   the same for the registered site, whose server runs in this
//                               process: each check is a whole authentication
//
// All run against the registered site of registered_site.h, inside a network namespace:
//   tests/netns.sh build/bench/vtapa_bench --benchmark_filter='NotParticipating|BrowserHost'
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "directory/directory_cache.h"
#include "directory/p2g_site_list.h"
#include "directory/server_directory.h"
#include "host_process.h"
#include "registered_site.h"

namespace {

using vtapa::bench::ready;
using vtapa::bench::site;

constexpr const char* kElsewhere = "news.example";
constexpr const char* kElsewhereUrl = "http://news.example/today";
constexpr const char* kElsewhereAddress = "203.0.113.9";
constexpr int kInFlight = 64;

void NotParticipating_vtapa(benchmark::State& state) {
    if (!ready(state)) return;
    // The process's cache waits two seconds before it trusts a new file; this one trusts the
    // benchmark's files at once, and validates them on every use all the same.
    vtapa::DirectoryCache cache(std::chrono::milliseconds(0));
    for (auto _ : state) {
        const bool listed = cache.may_list_host(kElsewhere) || cache.p2g_may_list_host(kElsewhere);
        if (listed) {
            state.SkipWithError("the host is listed");
            break;
        }
    }
}
BENCHMARK(NotParticipating_vtapa)->Name("NotParticipating/vtapa")->Unit(benchmark::kMicrosecond);

void NotParticipating_reference(benchmark::State& state) {
    if (!ready(state)) return;
    char site_id[vtapa::kSiteIdSize], site_info[vtapa::kSiteInfoSize];
    for (auto _ : state) {
        const bool listed =
            vtapa::public_directory_lookup(kElsewhere, vtapa::WalkMode::kName, nullptr, site_id,
                                           site_info, kElsewhereAddress) ||
            vtapa::intranet_directory_lookup(kElsewhere, vtapa::WalkMode::kName, nullptr, site_id,
                                             site_info, kElsewhereAddress) ||
            vtapa::p2g_site_lookup(kElsewhereUrl, vtapa::WalkMode::kName, site_id, site_info,
                                   kElsewhereAddress);
        if (listed) {
            state.SkipWithError("the host is listed");
            break;
        }
    }
}
BENCHMARK(NotParticipating_reference)
    ->Name("NotParticipating/reference")
    ->Unit(benchmark::kMicrosecond);

// The host's cache trusts no file changed within its last two seconds; the benchmark's
// user was made just now.
void wait_until_trusted() {
    namespace fs = std::filesystem;
    const auto trusted = [] {
        const auto now = fs::file_time_type::clock::now();
        for (const auto& e : fs::recursive_directory_iterator(site().user.root()))
            if (e.is_regular_file() && now - e.last_write_time() < std::chrono::milliseconds(2100))
                return false;
        return true;
    };
    while (!trusted()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Rounds of requests, kept in flight as the extension's tabs keep them.
void host_checks(benchmark::State& state, const std::string& url, const char* verdict,
                 int in_flight) {
    if (!ready(state)) return;
    wait_until_trusted();
    const std::string log = site().user.root() + "/browser-host.log";
    vtapa::test::HostProcess host({VTAPA_TOOL_FILE, "browser-host"}, log);
    int id = 0;
    for (auto _ : state) {
        for (int i = 0; i < in_flight; ++i)
            host.send({{"id", ++id}, {"op", "check"}, {"url", url}});
        for (int i = 0; i < in_flight; ++i) {
            auto reply = host.receive();
            if (!reply || (*reply)["verdict"] != verdict) {
                state.SkipWithError("the host gave another answer");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * in_flight);
}

void BrowserHostChecks_not_participating(benchmark::State& state) {
    host_checks(state, kElsewhereUrl, "not-participating", kInFlight);
}
BENCHMARK(BrowserHostChecks_not_participating)
    ->Name("BrowserHostChecks/not-participating")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BrowserHostChecks_genuine(benchmark::State& state) {
    // One request per worker of the host: more would only wait in its queue.
    host_checks(state, vtapa::bench::kUrl, "genuine", 8);
}
BENCHMARK(BrowserHostChecks_genuine)
    ->Name("BrowserHostChecks/genuine")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

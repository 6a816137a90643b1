// SPDX-License-Identifier: Apache-2.0
// The site server's counters, read by Prometheus as text (format 0.0.4) from the metrics
// address: connections open, accepted and refused by reason, exchanges by outcome, the
// exchange duration as a histogram, store errors by reason, whether the store answers, the
// registrations it holds, the lookups made on the event loops' own database connections,
// refused reloads, dropped log lines, the build and the process's own figures. Every counter
// is an atomic, written from the event loop and the workers without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "server/site_exchange.h"
#include "server/site_store.h"

namespace vtapa {

enum class Refusal {
    kSourceConnections,    // max-connections-per-source
    kSourceRate,           // connection-rate-per-source
    kConnections,          // max-connections
    kRate,                 // connection-rate
    kSourceRegistrations,  // registration-rate-per-source
    kRegistrations,        // registration-rate
    kSources,              // max-sources
    kOverloaded,           // max-queued-messages
    kCount
};

inline constexpr std::size_t kServiceCount = 2;
inline constexpr std::size_t kOutcomeCount = 9;
inline constexpr std::array kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1.0,   2.5,  5.0,   10.0};

class SiteMetrics {
  public:
    void opened(SiteService s);
    void closed(SiteService s);
    void refused(SiteService s, Refusal why);
    void exchange_done(SiteService s, ExchangeOutcome outcome, double seconds);
    void store_error(StoreFailure why) { ++store_errors_[std::size_t(why)]; }
    void set_store_up(bool up) { store_up_ = up ? 1 : 0; }
    bool store_up() const { return store_up_.load() == 1; }
    void set_registrations(std::uint64_t n) { registrations_ = std::int64_t(n); }
    void reload_refused() { ++reloads_refused_; }
    void loop_lookup() { loop_lookups_.fetch_add(1, std::memory_order_relaxed); }
    void set_build(std::string version) { version_ = std::move(version); }

    std::uint64_t open_connections() const;
    std::uint64_t refusals(Refusal why) const;
    std::uint64_t exchanges(SiteService s, ExchangeOutcome outcome) const;

    // The text for /metrics; queued and log_dropped are read at the time of the call.
    std::string prometheus_text(std::uint64_t queued, std::uint64_t log_dropped) const;

  private:
    struct PerService {
        std::atomic<std::int64_t> open{0};
        std::atomic<std::uint64_t> accepted{0};
        std::array<std::atomic<std::uint64_t>, std::size_t(Refusal::kCount)> refused{};
        std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes{};
        std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size()> buckets{};
        std::atomic<std::uint64_t> finished{0};
        std::atomic<std::uint64_t> micros{0};
    };
    std::array<PerService, kServiceCount> per_{};
    std::array<std::atomic<std::uint64_t>, kStoreFailureCount> store_errors_{};
    std::atomic<int> store_up_{1};
    std::atomic<std::int64_t> registrations_{-1};  // -1: not counted yet
    std::atomic<std::uint64_t> reloads_refused_{0};
    std::atomic<std::uint64_t> loop_lookups_{0};
    std::string version_;  // set before the server runs
};

// The process's own figures in Prometheus's usual names: CPU seconds, resident memory, open
// and allowed descriptors, start time.
std::string process_metrics_text();

const char* service_name(SiteService s);
const char* outcome_name(ExchangeOutcome o);
const char* refusal_name(Refusal r);

}  // namespace vtapa

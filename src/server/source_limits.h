// SPDX-License-Identifier: Apache-2.0
// Admission of new connections: token buckets for the rate of new connections and of
// registrations, in all and per source address, and counts of open connections, in all and
// per source. Not thread-safe: the site server's loops share one table under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "server/site_config.h"
#include "server/site_metrics.h"

namespace vtapa {

using LimitClock = std::chrono::steady_clock;

// rate tokens a second, up to burst; starts full.
class TokenBucket {
  public:
    TokenBucket() = default;
    TokenBucket(double rate, double burst, LimitClock::time_point now);
    // Takes the new rate and burst, keeping what is left (at most the new burst).
    void configure(double rate, double burst);
    void refill(LimitClock::time_point now);
    bool has_token() const { return tokens_ >= 1.0; }
    // Takes one; a bucket another rule let through when empty goes below zero, at most a
    // burst's worth, and so refills later.
    void take() { tokens_ = tokens_ - 1.0 < -burst_ ? -burst_ : tokens_ - 1.0; }
    bool full() const { return tokens_ >= burst_; }
    // At least half full: the holder has used little of it lately.
    bool mostly_full() const { return tokens_ * 2 >= burst_; }

  private:
    double rate_ = 1;
    double burst_ = 1;
    double tokens_ = 1;
    LimitClock::time_point last_{};
};

class SourceTable {
  public:
    SourceTable(const SiteLimits& limits, LimitClock::time_point now);
    void set_limits(const SiteLimits& limits);

    // Counts a new connection from the IPv4 address (host order) in when every limit lets
    // it; else the limit that refused it, and nothing is counted.
    std::optional<Refusal> admit(std::uint32_t address, SiteService service,
                                 LimitClock::time_point now);
    // A connection counted by admit() has closed.
    void release(std::uint32_t address);

    std::size_t sources() const { return sources_.size(); }
    std::uint32_t open() const { return open_; }
    // Forgets sources with no open connection whose buckets have filled up again.
    void sweep(LimitClock::time_point now);

  private:
    struct Source {
        std::uint32_t open = 0;
        TokenBucket connections;
        TokenBucket registrations;
    };
    Source* source(std::uint32_t address, LimitClock::time_point now);

    SiteLimits limits_;
    std::unordered_map<std::uint32_t, Source> sources_;
    TokenBucket connections_;
    TokenBucket registrations_;
    std::uint32_t open_ = 0;
    LimitClock::time_point last_sweep_{};
};

}  // namespace vtapa

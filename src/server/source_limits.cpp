// SPDX-License-Identifier: Apache-2.0
#include "server/source_limits.h"

#include <algorithm>

namespace vtapa {

namespace {

// A full table is swept at most this often, so a flood of new addresses costs one pass
// over the table per interval, not one per connection.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

}  // namespace

TokenBucket::TokenBucket(double rate, double burst, LimitClock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

// Tokens are only cut down, never added: a bucket holding 10 of 10 whose burst becomes 20 still
// holds 10. The clock is left alone, so the time since the last refill is credited at the new
// rate.
void TokenBucket::configure(double rate, double burst) {
    rate_ = rate;
    burst_ = burst;
    tokens_ = std::min(tokens_, burst_);
}

void TokenBucket::refill(LimitClock::time_point now) {
    // A time at or before the last refill changes nothing; a negative span would take tokens away
    // and set the clock back, crediting the same time twice.
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    // With rate 2, burst 5 and 1 token left, 1.5 seconds give 4 tokens, and 3 seconds give 5, not
    // 7.
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    last_ = now;
}

SourceTable::SourceTable(const SiteLimits& limits, LimitClock::time_point now)
    : limits_(limits),
      connections_(limits.connection_rate, limits.connection_burst, now),
      registrations_(limits.registration_rate, limits.registration_burst, now) {}

void SourceTable::set_limits(const SiteLimits& limits) {
    limits_ = limits;
    connections_.configure(limits.connection_rate, limits.connection_burst);
    registrations_.configure(limits.registration_rate, limits.registration_burst);
    // Each source's buckets hold their own copy of rate and burst, so known sources need the
    // change too. Open counts stay: a lowered maximum closes nothing and only refuses newcomers.
    for (auto& [address, s] : sources_) {
        s.connections.configure(limits.connection_rate_per_source,
                                limits.connection_burst_per_source);
        s.registrations.configure(limits.registration_rate_per_source,
                                  limits.registration_burst_per_source);
    }
}

SourceTable::Source* SourceTable::source(std::uint32_t address, LimitClock::time_point now) {
    // Known sources are found before the size check, so a full table turns away only new
    // addresses.
    if (auto it = sources_.find(address); it != sources_.end()) return &it->second;
    if (sources_.size() >= limits_.max_sources && now - last_sweep_ >= kSweepInterval) sweep(now);
    if (sources_.size() >= limits_.max_sources) return nullptr;
    Source& s = sources_[address];
    s.connections =
        TokenBucket(limits_.connection_rate_per_source, limits_.connection_burst_per_source, now);
    s.registrations = TokenBucket(limits_.registration_rate_per_source,
                                  limits_.registration_burst_per_source, now);
    return &s;
}

std::optional<Refusal> SourceTable::admit(std::uint32_t address, SiteService service,
                                          LimitClock::time_point now) {
    if (open_ >= limits_.max_connections) return Refusal::kConnections;
    Source* s = source(address, now);
    if (!s) return Refusal::kSources;
    if (s->open >= limits_.max_connections_per_source) return Refusal::kSourceConnections;
    s->connections.refill(now);
    connections_.refill(now);
    // An empty global bucket refuses only the sources that have used much of their own
    // lately: those that flood cannot starve one that connects now and then.
    if (!s->connections.has_token()) return Refusal::kSourceRate;
    // With a per-source burst of 10, a source holding 5 tokens still passes an empty global
    // bucket, and one holding 4 is refused.
    if (!connections_.has_token() && !s->connections.mostly_full()) return Refusal::kRate;
    const bool registration = service == SiteService::kRegistration;
    if (registration) {
        s->registrations.refill(now);
        registrations_.refill(now);
        if (!s->registrations.has_token()) return Refusal::kSourceRegistrations;
        if (!registrations_.has_token() && !s->registrations.mostly_full())
            return Refusal::kRegistrations;
        // Tokens are taken only once every check has passed, so a refusal costs neither the source
        // nor the site any.
        s->registrations.take();
        registrations_.take();
    }
    s->connections.take();
    connections_.take();
    ++s->open;
    ++open_;
    return std::nullopt;
}

void SourceTable::release(std::uint32_t address) {
    // Both counts drop together or not at all, which keeps open_ the sum of the sources' counts
    // and stops either wrapping below zero.
    if (auto it = sources_.find(address); it != sources_.end() && it->second.open > 0) {
        --it->second.open;
        --open_;
    }
}

void SourceTable::sweep(LimitClock::time_point now) {
    last_sweep_ = now;
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& s = it->second;
        // Buckets gain tokens only when refilled, so an idle source would look drained without
        // this.
        s.connections.refill(now);
        s.registrations.refill(now);
        // Forgetting such a source loses nothing, since a new entry also starts with full buckets.
        if (s.open == 0 && s.connections.full() && s.registrations.full())
            it = sources_.erase(it);
        else
            ++it;
    }
}

}  // namespace vtapa

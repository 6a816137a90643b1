// SPDX-License-Identifier: Apache-2.0
// The site server's listeners and accept loops. A few event loops (web/event_loop.h) each own
// the sockets of their connections; each accepts from listeners of its own on both ports,
// among which the kernel spreads new connections (SO_REUSEPORT), so a storm of connections is
// accepted, refused and timed out on every core at once. Each loop admits a connection by the
// limits of source_limits.h (one table for all loops) and keeps it, or hands it to a loop that
// serves clearly fewer; the loop that serves it reads its frames against their deadlines,
// hands each message to the workers (or works it on its own thread: see run_here in the
// source; with a PostgreSQL store, message 1 of authentication looks its registration up on
// the loop's own connections: look_up_here) and writes the replies; what peers can make it do by
// the thousand is tallied (log_tally.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "server/fair_pool.h"
#include "server/log_tally.h"
#include "server/postgres_lookups.h"
#include "server/site_config.h"
#include "server/site_exchange.h"
#include "server/site_log.h"
#include "server/site_metrics.h"
#include "server/source_limits.h"
#include "web/event_loop.h"

namespace vtapa {

// What the loops serve with: owned by the server, and outliving the loops.
struct SiteServing {
    SiteContext& context;
    SiteMetrics& metrics;
    SiteLog& log;
    LogTally& tally;
    SiteStore& store;
    FairPool& pool;
    // A PostgreSQL store's libpq URI, and the connections to it each loop opens for lookups
    // of its own (postgres_lookups.h); 0: none, every lookup goes to the workers.
    std::string loop_store;
    unsigned loop_store_connections = 0;
};

class SiteLoops {
  public:
    SiteLoops(unsigned count, const SiteLimits& limits, const SiteServing& serving);
    ~SiteLoops();  // stops
    SiteLoops(const SiteLoops&) = delete;
    SiteLoops& operator=(const SiteLoops&) = delete;

    // Binds every loop's listeners of the authentication and registration ports.
    bool listen(const std::string& address, std::uint16_t authentication_port,
                std::uint16_t registration_port, std::string& error);
    // The first loop's context, which also runs the metrics endpoint and the sweeps.
    asio::io_context& first();
    std::size_t size() const { return loops_.size(); }

    // Starts accepting on every loop's thread; loop i's thread takes worker slot
    // first_slot + i (for its copy of the site key). False when a thread cannot be made
    // (nothing keeps running then).
    bool run(unsigned first_slot);
    // Closes the listeners, each on its loop's thread, and stops the sweeps; on_first runs
    // on the first loop's thread with them.
    void close_listeners(std::function<void()> on_first);
    // Stops every loop at once: open connections are cut.
    void stop();

    // The limits for connections from now on; open connections keep theirs.
    void set_limits(const SiteLimits& limits);
    // The listeners are open.
    bool accepting() const { return accepting_.load(); }

  private:
    enum class Accepted { kAll, kOutOfDescriptors, kClosed };
    // A connection admitted, on its way to the loop that serves it.
    struct Taken {
        UniqueFd fd;
        std::uint32_t source = 0;
        std::uint16_t port = 0;
        SiteService service = SiteService::kAuthentication;
        LoopClock::time_point accepted;
        SiteLimits limits;
        std::size_t loop = 0;
    };

    std::optional<Refusal> admit(std::uint32_t source, SiteService service,
                                 LoopClock::time_point now, SiteLimits& in_force);
    void release(std::uint32_t source, SiteService service, std::size_t loop);
    std::size_t spread_to(std::size_t own);
    void start(std::size_t to, Taken& taken);
    asio::awaitable<void> serve(asio::ip::tcp::socket socket, SiteService service,
                                std::uint32_t source, std::uint16_t port,
                                LoopClock::time_point accepted, SiteLimits limits,
                                std::size_t loop);
    void log_exchange(const SiteExchange& exchange, const char* failure, SiteService service,
                      std::uint32_t source, std::uint16_t port, LoopClock::time_point accepted);
    // On loop own's thread (own: its index in loops_).
    asio::awaitable<Accepted> accept_waiting(std::size_t own, asio::ip::tcp::acceptor& acceptor,
                                             SiteService service, int& error_number);
    asio::awaitable<void> accept_loop(std::size_t own, asio::ip::tcp::acceptor& acceptor,
                                      SiteService service);
    void schedule_sweep();

    SiteServing serving_;
    // Admission, shared by the loops (and by the coroutines as they are destroyed with
    // them, so declared before them).
    std::mutex admission_mutex_;
    SiteLimits limits_;    // under admission_mutex_
    SourceTable sources_;  // under admission_mutex_
    // The connections each loop serves (or is being handed), by the loops' index; released
    // by the coroutines as they are destroyed with the loops, so declared before them.
    std::unique_ptr<std::atomic<int>[]> open_on_;
    EventLoops loops_;
    std::unique_ptr<asio::steady_timer> sweep_timer_;  // on the first loop
    // Each loop's own lookups, by the loops' index (none without loop_store_connections);
    // closed before the loops go, once they have stopped.
    std::vector<std::unique_ptr<PostgresLookups>> lookups_;
    std::atomic<bool> accepting_{false};
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The site server: authentication on port 7033 and registration on port 7034 of one IPv4
// address. Its rooms, one job each: the event loops with their listeners, accept loops and
// connections (site_loops.h), the exchanges they run (site_exchange.h) on a pool of worker
// threads taken from the sources in turn (fair_pool.h), the metrics endpoint
// (metrics_endpoint.h), the watch over the store (store_watch.h), and the start-up in named
// phases (site_server.cpp). An idle or slow peer costs a socket and a little memory, never a
// thread, and a flood from one address waits behind everyone else. What peers can make it do
// by the thousand (refused connections, connections that send nothing whole, refused
// messages) is counted into a log line per kind every ten seconds rather than a line each
// (log_tally.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/site_config.h"
#include "server/site_exchange.h"
#include "server/site_metrics.h"

namespace vtapa {

struct SiteServerOptions {
    SiteConfig config;
    SiteSwitches switches;
    std::string version;  // for the build information of the metrics
};

class SiteServer {
  public:
    SiteServer();
    ~SiteServer();  // stops
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Loads the site key (and the previous key of a rotation), the reply key and the store
    // (checked: see site_store.h; a PostgreSQL store that does not answer yet is waited for
    // up to store-wait-ms, logged), opens the log, raises the open-file limit for
    // max-connections, binds both ports (and the metrics address) and starts serving on
    // threads of its own; then tells a service manager it is ready. A thread of its own
    // writes the last-use columns every few seconds, watches the store and counts its
    // registrations. False with error set when any of it fails (nothing keeps running).
    bool start(const SiteServerOptions& options, std::string& error);

    // Takes the reloadable keys of config (limits, log file and format) and reopens the log;
    // open connections are not touched. Keys that need a restart are named in the log.
    void reload(const SiteConfig& config);
    // A reload whose config did not read: logged, counted, and told to the service manager;
    // the config in force stays.
    void reload_refused(const std::string& error);

    // Whether the log goes to standard error: the command then prints nothing of its own
    // there, so that every line on it is a log line of the chosen format.
    bool logs_to_standard_error() const;

    // Stops accepting, gives the open exchanges up to drain-ms to end, then stops.
    void drain();
    // Stops at once: open connections are cut.
    void stop();

    // "listening on ADDR:7033 and ADDR:7034"
    std::string listening_text() const;
    // The metrics port bound (the chosen one when the config said port 0); 0 without.
    std::uint16_t metrics_port() const;
    const SiteMetrics* metrics() const;

  private:
    void stop_threads();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The site server's settings: every limit, path and address is a key of the config file
// ("key = value" lines, "#" comments) and the command-line option "--key VALUE" of the same
// name; the command line wins. One table (site_config.cpp) names each key once, with its
// default, its bounds, its help line and whether a reload (SIGHUP) may change it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtapa {

enum class LogFormat { kText, kJson };

// What the event loop enforces; a reload replaces it whole.
struct SiteLimits {
    std::uint32_t first_frame_ms = 2000;            // the whole first frame, from the accept
    std::uint32_t exchange_ms = 15000;              // the whole exchange, from the accept
    std::uint32_t frame_wait_ms = 10000;            // each later frame, from the last reply
    std::uint32_t linger_ms = 1000;                 // the peer's close after the last reply
    std::uint32_t max_connections = 20000;          // open at once, all sources
    std::uint32_t max_connections_per_source = 64;  // open at once, one address
    std::uint32_t connection_rate = 2000;           // new connections a second, all
    std::uint32_t connection_burst = 4000;
    std::uint32_t connection_rate_per_source = 20;  // new connections a second, one
    std::uint32_t connection_burst_per_source = 40;
    std::uint32_t registration_rate = 100;  // registrations a second, all
    std::uint32_t registration_burst = 200;
    std::uint32_t registration_rate_per_source = 1;  // registrations a second, one
    std::uint32_t registration_burst_per_source = 5;
    std::uint32_t max_sources = 65536;         // addresses tracked at once
    std::uint32_t max_queued_messages = 4096;  // waiting for a worker, all
    std::uint32_t drain_ms = 10000;            // SIGTERM: the open exchanges' time
};

// An address and port, read from "ADDR:PORT" once, when the config is.
struct AddressPort {
    std::string address;  // dotted IPv4; empty: none
    std::uint16_t port = 0;

    bool empty() const { return address.empty(); }
    // "ADDR:PORT"; empty for none.
    std::string text() const;
};

struct SiteConfig {
    std::string key_path;           // PEM private key of the site
    std::string previous_key_path;  // during a key rotation, the key before it; empty: none
    std::string address;            // dotted IPv4 address to listen on
    std::string sudatprk_path;      // the data file the reply key comes from
    // The 16-byte mask of the messages, as the site's clients have it; empty: the built-in
    // mask. The site's own setting: the server reads no user's settings.
    std::optional<std::array<std::uint8_t, 16>> message_mask;
    std::string store;     // an SQLite file, or postgresql://...
    std::string log_file;  // empty: standard error
    LogFormat log_format = LogFormat::kText;
    AddressPort metrics;                   // of the Prometheus text; empty: none
    bool metrics_beyond_loopback = false;  // metrics may listen on an address not 127.x
    std::string server_name;               // in every log line; empty: the host's name
    std::uint32_t store_connections = 0;   // 0: one per worker and per loop, plus one
    std::uint32_t store_wait_ms = 60000;   // start: how long a PostgreSQL store may be down
    bool allow_loose_key = false;
    std::uint16_t authentication_port = 7033;
    std::uint16_t registration_port = 7034;
    std::uint32_t workers = 0;       // 0: one per core, two with a PostgreSQL store
    std::uint32_t event_loops = 0;   // 0: one per core, at most 16
    std::uint32_t log_queue = 8192;  // lines waiting for the sink; more are dropped
    SiteLimits limits;
};

// Reads "key = value" lines from text into config. False with error "WHERE:LINE: why" on
// the first unknown key, repeated key or bad value; where names the file in the message.
bool apply_config_text(std::string_view text, std::string_view where, SiteConfig& config,
                       std::string& error);

// Reads the file at path (at most 1 MiB) into config; false with error set.
bool apply_config_file(const std::string& path, SiteConfig& config, std::string& error);

// Applies "--key VALUE" options (and "--key" alone for a yes/no key). Arguments it does not
// know go to rest in order; false with error set on a bad value or a missing one.
bool apply_config_options(const std::vector<std::string>& args, SiteConfig& config,
                          std::vector<std::string>& rest, std::string& error);

// The keys that only a restart changes and that differ between a and b, comma-separated.
std::string restart_only_changes(const SiteConfig& a, const SiteConfig& b);

// Refuses a config that cannot run: missing paths, bursts below one, and the like.
bool check_config(const SiteConfig& config, std::string& error);

// The documented config file: every key, its default and its help line, commented out.
std::string default_config_text();

}  // namespace vtapa

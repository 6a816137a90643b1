// SPDX-License-Identifier: Apache-2.0
// The tool's own static web server, for machines without another one: it serves the update
// files and a site's check files over HTTP/1.1 GET and HEAD, one request per connection, on
// an event loop of its own (web/event_loop.h, the site server's engine), up to a bound of
// connections in all and per source address, each connection
// limited in time (for its head, and for the whole request), in request size and by a
// minimum transfer rate, and never a file outside its folder. Started as root with a user
// named, it gives up root once its port is bound. One log line per request on standard
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vtapa {

struct StaticWebOptions {
    std::string root;                // the folder served as "/"
    std::string address;             // dotted IPv4 address to listen on
    std::uint16_t port = 80;         // 0: a free port of the system's choice
    int timeout_ms = 10000;          // for the request head, and for each wait while sending
    std::size_t max_request = 8192;  // request line and header lines, blank line included
    int max_connections = 64;        // served at once; more are answered 503 and closed
    int max_per_source = 8;          // served at once for one address; more get 503
    int request_ms = 60000;          // the whole request, from the accept to the last byte
    // Bytes a second the client must send its head at, and take the answer at, once the
    // first kRateGraceMs have passed; slower ones are cut (a head with 408).
    int min_rate = 256;
    std::string user;  // when started as root: the user to serve as, once bound
};

inline constexpr int kRateGraceMs = 2000;

class StaticWebServer {
  public:
    StaticWebServer();
    ~StaticWebServer();  // stops
    StaticWebServer(const StaticWebServer&) = delete;
    StaticWebServer& operator=(const StaticWebServer&) = delete;

    // Opens the root, binds and starts serving on a thread of its own. False with error set
    // when any of it fails (nothing keeps running).
    bool start(const StaticWebOptions& options, std::string& error);
    // Stops accepting, ends the open connections and waits for the server's thread.
    void stop();

    // The port bound (the chosen one when the options said 0); 0 when not started.
    std::uint16_t port() const;
    // "serving ROOT on http://ADDR:PORT/"
    std::string serving_text() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtapa

// The reference site server: authentication on port 7033 and registration on port 7034 of
// one IPv4 address, a thread per connection up to a bound, each connection limited in time
// and in frame size, one log line per exchange on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/site_exchange.h"

namespace vtapa {

struct ConnectionLimits {
    int overall_ms = 15000;            // a whole exchange
    int read_ms = 10000;               // one wait for the peer's next bytes
    std::size_t max_body = 64 * 1024;  // the largest frame body taken
    int max_connections = 64;          // served at once; more are accepted and closed
    int linger_ms = 1000;              // waiting for the peer's close after the last reply
};

struct SiteServerOptions {
    std::string key_path;       // PEM private key of the site
    std::string address;        // dotted IPv4 address to listen on
    std::string sudatprk_path;  // the data file the reply key comes from
    std::string store_path;     // the SQLite store of registrations
    SiteSwitches switches;
    std::uint16_t authentication_port = kAuthenticationPort;
    std::uint16_t registration_port = kRegistrationPort;
    ConnectionLimits limits;
};

struct ConnectionResult {
    std::string outcome;    // for the log: never a secret or key
    std::string client_id;  // empty when the exchange did not get that far
};

// Serves one connected socket until its exchange ends, fails or runs out of time: reads
// frames (a frame declaring more than max_body bytes, or no body, ends it at once),
// hands each body to exchange and sends the framed reply. stop_fd, when not -1, ends the
// wait early once it is readable. The caller closes fd.
ConnectionResult serve_connection(int fd, SiteExchange& exchange, const ConnectionLimits& limits,
                                  int stop_fd = -1);

class SiteServer {
  public:
    SiteServer();
    ~SiteServer();  // stops
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Loads the site key, the reply key and the store, binds both ports and starts serving in
    // threads of its own. False with error set when any of it fails (nothing keeps running).
    bool start(const SiteServerOptions& options, std::string& error);
    // Stops accepting, ends the open connections and waits for their threads.
    void stop();

    // "listening on ADDR:7033 and ADDR:7034"
    std::string listening_text() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtapa

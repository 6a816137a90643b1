// SPDX-License-Identifier: Apache-2.0
// The metrics listener of the site server, on one of its event loops: HTTP/1.1, one request
// per connection, its head at most 4 KiB and the whole of it within 5 s.
//   GET /metrics (or /)  the Prometheus text (format 0.0.4)
//   GET /healthz         "alive": the loops run, since this very answer comes from one
//   GET /ready           "ready" while the store answers and the ports listen; else 503
//                        and which of the two is missing
//   anything else        404
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/event_loop.h"

namespace vtapa {

class MetricsEndpoint {
  public:
    struct Answers {
        std::function<std::string()> metrics;  // the Prometheus text as it stands
        std::function<bool()> store_up;
        std::function<bool()> accepting;  // the site's ports listen
    };

    // Binds address:port on io (not yet accepting); false with error set.
    bool open(asio::io_context& io, const std::string& address, std::uint16_t port,
              std::string& error);
    // Accepts and answers on io's thread until close().
    void start(Answers answers);
    // On io's thread.
    void close();
    // The port bound; 0 when not open.
    std::uint16_t port() const;

  private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> answer(asio::ip::tcp::socket socket);

    asio::io_context* io_ = nullptr;
    std::unique_ptr<asio::ip::tcp::acceptor> listener_;
    Answers answers_;
};

}  // namespace vtapa

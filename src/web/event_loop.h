// SPDX-License-Identifier: Apache-2.0
// The house's server engine, shared by the site server and the static web server: event
// loops (an Asio io_context each, run by a thread of its own), listening sockets on a dotted
// IPv4 address (shared among the loops by SO_REUSEPORT when there are several), and a
// connection's socket with the one deadline in force, whose expiry closes the socket and so
// ends whatever the connection's coroutine waits for. Everything of a loop (its sockets,
// timers and coroutines) is touched on its own thread only.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vtapa {

using LoopClock = std::chrono::steady_clock;

// One event loop: its io_context, the thread that runs it, and the listeners it accepts on.
struct EventLoop {
    asio::io_context io{1};
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> listeners;
    std::thread thread;
};

class EventLoops {
  public:
    explicit EventLoops(unsigned count);
    ~EventLoops();  // stops
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    EventLoop& operator[](std::size_t i) { return *loops_[i]; }
    EventLoop& front() { return *loops_.front(); }
    auto begin() { return loops_.begin(); }
    auto end() { return loops_.end(); }

    // Binds a listener of port on each loop; with several loops a plain listener first finds
    // a port that another process holds (which SO_REUSEPORT would otherwise share with it).
    bool listen(const std::string& address, std::uint16_t port, std::string& error);

    // Starts each loop's thread, which calls on_thread(index) before it runs the loop. False
    // when a thread cannot be made; the loops started are stopped then.
    bool run(const std::function<void(unsigned)>& on_thread);
    // Stops every loop at once (what waits is abandoned) and waits for the threads.
    void stop();
    // Waits for the threads of loops that end by themselves, once they have no work left.
    void join();

  private:
    std::vector<std::unique_ptr<EventLoop>> loops_;
};

// Opens, binds and listens on address:port, non-blocking; shared lets other sockets listen
// on the same port (SO_REUSEPORT). False with error "cannot listen on ADDR:PORT: why".
bool listen_on(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
               bool shared, std::string& error);

// A connection's socket and its deadline: when the timer runs out, the socket closes.
struct DeadlineSocket : std::enable_shared_from_this<DeadlineSocket> {
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;

    explicit DeadlineSocket(asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}

    // Replaces the deadline in force with at.
    void arm(LoopClock::time_point at);
};

}  // namespace vtapa

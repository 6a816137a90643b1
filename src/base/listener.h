// What the site's servers share about sockets: waiting on a socket or the stop signal, the
// listening socket, the peer's name for the log, the polite end of a connection, and the
// thread that accepts connections and hands each to a thread of its own up to a bound.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_layer.h"

namespace vtapa {

using SocketClock = std::chrono::steady_clock;

enum class SocketWait { kReady, kTimeOut, kStopped, kError };

// Waits for fd to become readable (or writable) until the deadline, each wait at most max_ms
// (a wait that runs out is a time-out even before the deadline). stop_fd < 0: no stop signal.
SocketWait wait_socket(int fd, short events, SocketClock::time_point deadline, int stop_fd,
                       int max_ms = INT_MAX);

// A blocking TCP socket listening on address:port. Empty with error set when that fails;
// where names the place in the bind / listen error ("cannot listen on WHERE: reason").
UniqueFd listen_tcp(in_addr address, std::uint16_t port, std::string_view where,
                    std::string& error);

// "a.b.c.d:port" of the connected peer, "?" when the socket does not know it.
std::string peer_text(int fd);

// After the last answer: tell the peer we are done and give it up to linger_ms to close its
// side, so that the answer is not cut off by a reset.
void end_gracefully(int fd, int linger_ms, int stop_fd);

// Accepts on its listeners in a thread of its own until stopped. Each connection is served
// on a new thread while fewer than max_connections are, and fewer than max_per_source from
// its address (0: no such cap); the rest go to busy on the accepting thread, which must
// never wait for the peer.
class Acceptor {
  public:
    struct Handlers {
        // On the connection's own thread; which is the listener's index.
        std::function<void(std::size_t which, UniqueFd fd)> serve;
        // On the accepting thread, when max_connections are being served.
        std::function<void(std::size_t which, UniqueFd fd)> busy;
        // On the accepting thread, when no thread could be made for the connection.
        std::function<void(std::size_t which)> no_thread;
    };

    Acceptor();
    ~Acceptor();  // stops
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Starts accepting on the listeners. False with error set when it cannot.
    bool start(std::vector<UniqueFd> listeners, int max_connections, Handlers handlers,
               std::string& error, int max_per_source = 0);
    // Signals the stop, then waits for the accepting thread and every connection's thread.
    void stop();

    // Readable from the moment stop() is called: the connections' waits include it.
    int stop_fd() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtapa

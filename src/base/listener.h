// SPDX-License-Identifier: Apache-2.0
// What the site's servers share about sockets: waiting on a socket or the stop signal, the
// listening socket, reads and writes that never wait, the peer's name for the log and the
// polite end of a connection.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/file_layer.h"

namespace vtapa {

using SocketClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Milliseconds from one time of the clock to a later one.
inline long long milliseconds_between(SocketClock::time_point from, SocketClock::time_point to) {
    return std::chrono::duration_cast<Milliseconds>(to - from).count();
}

enum class SocketWait { kReady, kTimeOut, kStopped, kError };
enum class WaitFor { kReadable, kWritable };

// Waits for fd to become readable (or writable) until the deadline, each wait at most max_ms
// (a wait that runs out is a time-out even before the deadline). stop_fd < 0: no stop signal.
SocketWait wait_socket(int fd, WaitFor what, SocketClock::time_point deadline, int stop_fd,
                       int max_ms = INT_MAX);

// A blocking TCP socket listening on address (dotted IPv4) and port (0: one the system
// chooses, given in bound_port). Empty with error set when that fails.
UniqueFd listen_tcp(const std::string& address, std::uint16_t port, std::string& error,
                    std::uint16_t* bound_port = nullptr);

// Lets further sockets listen on the address and port that fd is then bound to
// (SO_REUSEPORT), the kernel spreading new connections among them. Called before the bind;
// false with errno set when the system refuses.
bool share_listening_port(int fd);

// What taking a waiting connection from a non-blocking listener gave.
struct TakenConnection {
    enum Result {
        kTaken,           // fd, source and port are the connection's
        kNoneWaiting,     // nothing more waits now
        kOutOfResources,  // descriptors or memory ran out (error_number): open ones must end
        kSkipped,         // the peer left before the accept, a signal came, or it is no IPv4
                          // peer: take the next one
    } result = kSkipped;
    UniqueFd fd;               // non-blocking, closed on exec
    std::uint32_t source = 0;  // the peer's IPv4 address, host byte order
    std::uint16_t port = 0;    // the peer's port
    int error_number = 0;      // for kOutOfResources
};
// Takes the next connection waiting on listener without waiting for one.
TakenConnection take_connection(int listener);

// What a read or write that does not wait did.
struct SocketIo {
    enum Result { kMoved, kWouldBlock, kClosed, kError } result;
    std::size_t bytes = 0;  // moved, when kMoved
};
// Reads what has arrived, at most into.size() bytes; kClosed when the peer closed its side.
SocketIo receive_now(int fd, std::span<std::uint8_t> into);
// Writes what fits now, never raising SIGPIPE; kClosed when the peer is gone.
SocketIo send_now(int fd, std::span<const std::uint8_t> data);

// "a.b.c.d:port" of the connected peer, "?" when the socket does not know it.
std::string peer_text(int fd);

// After the last answer: tell the peer we are done and give it up to linger_ms to close its
// side, so that the answer is not cut off by a reset.
void end_gracefully(int fd, int linger_ms, int stop_fd);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ipv4_address.h"

namespace vtapa {

namespace {

// Opens IPv4 listening sockets, takes connections from them and moves bytes over them. Sends and
// receives never block: a caller waits in wait_socket, then calls receive_now or send_now, and
// waits again on kWouldBlock. end_gracefully runs that same loop to drain a connection. Addresses
// and ports are handed out in host byte order.
constexpr int kBacklog = 128;

}  // namespace

SocketWait wait_socket(int fd, WaitFor what, SocketClock::time_point deadline, int stop_fd,
                       int max_ms) {
    const short events = what == WaitFor::kReadable ? POLLIN : POLLOUT;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now())
                .count();
        // The cast drops fractions, so less than 1 ms left already counts as timed out, and then
        // fd is not polled even if it is ready.
        if (left <= 0) return SocketWait::kTimeOut;
        // max_ms caps the single wait: with 5000 ms left and a max_ms of 1000, kTimeOut comes back
        // after 1000 ms, well before the deadline.
        const int timeout = int(std::min<long long>(left, max_ms));
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
        // After a signal the time left is worked out again from the deadline, so signals cannot
        // stretch the wait.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SocketWait::kError;
        if (n == 0) return SocketWait::kTimeOut;
        // Tested before fd, so a stop wins when both are ready.
        if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return SocketWait::kStopped;
        return SocketWait::kReady;  // also on POLLHUP / POLLERR: the next call tells
    }
}

UniqueFd listen_tcp(const std::string& address, std::uint16_t port, std::string& error,
                    std::uint16_t* bound_port) {
    const std::optional<std::uint32_t> host = read_ipv4_address(address);
    if (!host) {
        error = "not a dotted IPv4 address: " + address;
        return {};
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(*host);
    const std::string where = address + ":" + std::to_string(port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    // A restarted server binds again at once, even while old connections linger.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return {};
    }
    socklen_t len = sizeof a;
    // With port 0 the system picks a free port at bind, so the number is read back from the
    // socket.
    if (bound_port && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        return {};
    }
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

namespace {

// Reads errno, so nothing may run between the failed call and this one.
SocketIo io_result(ssize_t n) {
    if (n > 0) return {SocketIo::kMoved, static_cast<std::size_t>(n)};
    if (n == 0) return {SocketIo::kClosed};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketIo::kWouldBlock};
    if (errno == EPIPE || errno == ECONNRESET) return {SocketIo::kClosed};
    return {SocketIo::kError};
}

}  // namespace

// into must not be empty: a receive of zero bytes also returns 0, which io_result reports as
// kClosed.
SocketIo receive_now(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return io_result(n);
    }
}

SocketIo send_now(int fd, std::span<const std::uint8_t> data) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as kClosed, where
        // SIGPIPE would by default end the process. Fewer bytes than asked may go out; the count
        // tells how many.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send of nothing moved nothing; it is no end of the peer.
        if (n == 0) return {SocketIo::kMoved, 0};
        return io_result(n);
    }
}

std::string peer_text(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return "?";
    return ipv4_endpoint_text(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

bool share_listening_port(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

TakenConnection take_connection(int listener) {
    TakenConnection taken;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // The flags apply to the new socket; whether this call waits depends on the listener's own
    // mode, which listen_tcp leaves blocking.
    taken.fd = UniqueFd(::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_size,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!taken.fd) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            taken.result = TakenConnection::kNoneWaiting;
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            taken.result = TakenConnection::kOutOfResources;
            taken.error_number = errno;
        }
        return taken;  // else skipped: the peer went before the accept, or a signal came
    }
    if (from.sin_family != AF_INET) {
        taken.fd.reset();
        return taken;
    }
    taken.result = TakenConnection::kTaken;
    taken.source = ntohl(from.sin_addr.s_addr);
    taken.port = ntohs(from.sin_port);
    return taken;
}

// Ends the sending side first, then reads and discards what the peer still sends, since closing
// with unread input can reset the connection and lose data already sent. The descriptor stays open
// for the caller to close.
void end_gracefully(int fd, int linger_ms, int stop_fd) {
    ::shutdown(fd, SHUT_WR);
    // Set once, so a peer that keeps sending cannot prolong the drain.
    const auto deadline = SocketClock::now() + std::chrono::milliseconds(linger_ms);
    char sink[4096];
    for (;;) {
        if (wait_socket(fd, WaitFor::kReadable, deadline, stop_fd) != SocketWait::kReady) return;
        const SocketIo got =
            receive_now(fd, std::span(reinterpret_cast<std::uint8_t*>(sink), sizeof sink));
        if (got.result == SocketIo::kWouldBlock) continue;
        if (got.result != SocketIo::kMoved) return;
    }
}

}  // namespace vtapa

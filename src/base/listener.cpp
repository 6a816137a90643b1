// SPDX-License-Identifier: Apache-2.0
#include "base/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "base/ipv4_address.h"

namespace vtapa {

namespace {

constexpr int kBacklog = 128;

}  // namespace

SocketWait wait_socket(int fd, WaitFor what, SocketClock::time_point deadline, int stop_fd,
                       int max_ms) {
    const short events = what == WaitFor::kReadable ? POLLIN : POLLOUT;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now())
                .count();
        if (left <= 0) return SocketWait::kTimeOut;
        const int timeout = int(std::min<long long>(left, max_ms));
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SocketWait::kError;
        if (n == 0) return SocketWait::kTimeOut;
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
    if (bound_port && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        return {};
    }
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

namespace {

SocketIo io_result(ssize_t n) {
    if (n > 0) return {SocketIo::kMoved, static_cast<std::size_t>(n)};
    if (n == 0) return {SocketIo::kClosed};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketIo::kWouldBlock};
    if (errno == EPIPE || errno == ECONNRESET) return {SocketIo::kClosed};
    return {SocketIo::kError};
}

}  // namespace

SocketIo receive_now(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return io_result(n);
    }
}

SocketIo send_now(int fd, std::span<const std::uint8_t> data) {
    for (;;) {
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

void end_gracefully(int fd, int linger_ms, int stop_fd) {
    ::shutdown(fd, SHUT_WR);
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

struct Acceptor::Impl {
    std::vector<UniqueFd> listeners;
    int max_connections = 0;
    int max_per_source = 0;
    Handlers handlers;
    UniqueFd stop_fd;
    std::thread thread;

    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
        std::uint32_t source = 0;
    };

    // The peer's IPv4 address; 0 when it is not known.
    static std::uint32_t source_of(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET)
            return 0;
        return a.sin_addr.s_addr;
    }

    bool source_full(std::uint32_t source) const {
        if (max_per_source <= 0) return false;
        int n = 0;
        for (const Worker& w : workers)
            if (w.source == source && !w.done.load()) ++n;
        return n >= max_per_source;
    }
    std::list<Worker> workers;  // touched by the accepting thread only, and by stop() after it

    void reap(bool all) {
        for (auto it = workers.begin(); it != workers.end();) {
            if (all || it->done.load()) {
                if (it->thread.joinable()) it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serve(std::size_t which, UniqueFd fd, Worker* worker) {
        handlers.serve(which, std::move(fd));
        worker->done.store(true);
    }

    void accept_loop() {
        // The stop descriptor polls last, after every listener.
        std::vector<pollfd> fds;
        for (const UniqueFd& l : listeners) fds.push_back({l.get(), POLLIN, 0});
        fds.push_back({stop_fd.get(), POLLIN, 0});
        const std::size_t count = listeners.size();
        for (;;) {
            const int n = ::poll(fds.data(), nfds_t(fds.size()), 1000);
            reap(false);
            if (n < 0 && errno != EINTR) return;
            if (n <= 0) continue;
            if (fds[count].revents & POLLIN) return;
            for (std::size_t i = 0; i < count; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                UniqueFd fd(::accept4(listeners[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!fd) {
                    // Out of descriptors, say: give the open connections time to end.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                const std::uint32_t source = source_of(fd.get());
                if (workers.size() >= std::size_t(std::max(max_connections, 0)) ||
                    source_full(source)) {
                    handlers.busy(i, std::move(fd));
                    continue;
                }
                try {
                    Worker& w = workers.emplace_back();
                    w.source = source;
                    try {
                        w.thread = std::thread(&Impl::serve, this, i, std::move(fd), &w);
                    } catch (...) {
                        workers.pop_back();
                        throw;
                    }
                } catch (...) {
                    handlers.no_thread(i);
                }
            }
        }
    }
};

Acceptor::Acceptor() = default;

Acceptor::~Acceptor() {
    stop();
}

bool Acceptor::start(std::vector<UniqueFd> listeners, int max_connections, Handlers handlers,
                     std::string& error, int max_per_source) {
    stop();
    auto impl = std::make_unique<Impl>();
    impl->listeners = std::move(listeners);
    impl->max_connections = max_connections;
    impl->max_per_source = max_per_source;
    impl->handlers = std::move(handlers);
    impl->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!impl->stop_fd) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // In place before the thread starts: the connections' threads ask for stop_fd().
    impl_ = std::move(impl);
    try {
        impl_->thread = std::thread(&Impl::accept_loop, impl_.get());
    } catch (...) {
        impl_.reset();
        error = "cannot start the server thread";
        return false;
    }
    return true;
}

void Acceptor::stop() {
    if (!impl_) return;
    const std::uint64_t one = 1;
    // The descriptor stays readable from now on: every poll on it returns at once.
    while (::write(impl_->stop_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->reap(true);
    impl_.reset();
}

int Acceptor::stop_fd() const {
    return impl_ ? impl_->stop_fd.get() : -1;
}

}  // namespace vtapa

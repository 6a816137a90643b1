// The socket side of the site server. Frames on the wire, integers little-endian:
//
//   +--------+--------+-----------------------+
//   | "KTVT" | total  | body (total - 8)      |
//   |   4    |   4    |                       |
//   +--------+--------+-----------------------+
//
// The server reads the 8-byte prefix, refuses a frame outside 9 .. 8 + max_body bytes before
// reading on, then reads exactly the body. Sockets stay blocking; every wait is a poll with
// the connection's remaining time and the server's stop descriptor.
#include "site/site_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/bytes.h"
#include "platform/file_io.h"
#include "site/site_key.h"
#include "site/site_store.h"
#include "wapa/reply_key.h"
#include "wapa/transport.h"

namespace vtapa {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kFrameMagic[4] = {'K', 'T', 'V', 'T'};
constexpr int kBacklog = 128;

enum class Wait { kReady, kTimeOut, kStopped, kError };

// Waits for fd to become readable (or writable) until the deadline, at most max_ms.
Wait wait_for(int fd, short events, Clock::time_point deadline, int max_ms, int stop_fd) {
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // lengthen the wait. With 5000 ms left and max_ms 2000, poll waits 2000; with 300 left, it
    // waits 300.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than one millisecond left is cut to 0 and counts as passed, even if data is already
        // waiting.
        if (left <= 0) return Wait::kTimeOut;
        const int timeout = int(std::min<long long>(left, max_ms));
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        // A negative stop_fd means there is nothing to stop the wait, so poll gets only the first
        // entry.
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::kError;
        if (n == 0) return Wait::kTimeOut;
        // Stop is tested before the socket, so a peer that keeps sending cannot hold up the
        // shutdown.
        if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::kStopped;
        return Wait::kReady;  // also on POLLHUP / POLLERR: the next call tells
    }
}

// The callers pass only results other than kReady, so the default case stands for kError.
const char* wait_text(Wait w) {
    switch (w) {
        case Wait::kTimeOut:
            return "time-out";
        case Wait::kStopped:
            return "server stopping";
        default:
            return "socket error";
    }
}

// Reads exactly out.size() bytes. nullptr on success, else why not.
const char* read_exact(int fd, std::span<std::uint8_t> out, Clock::time_point deadline,
                       const ConnectionLimits& limits, int stop_fd) {
    // A short recv moves have forward and the next one asks for the rest: a 100-byte body arriving
    // as 60 and 40 bytes takes two rounds. Each round may wait up to read_ms, but the deadline
    // bounds them all together.
    std::size_t have = 0;
    while (have < out.size()) {
        Wait w = wait_for(fd, POLLIN, deadline, limits.read_ms, stop_fd);
        if (w != Wait::kReady) return wait_text(w);
        // The socket itself is blocking, and poll can report it readable when no data is there
        // after all. MSG_DONTWAIT turns that case into EAGAIN, which leads back to the timed wait.
        ssize_t n = ::recv(fd, out.data() + have, out.size() - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return "receive error";
        if (n == 0) return have == 0 ? "peer closed" : "peer closed inside a frame";
        have += std::size_t(n);
    }
    return nullptr;
}

// Sends all of data; nullptr on success, else why not. It tries to send first and waits only when
// the socket buffer is full, so the deadline and the stop descriptor are looked at only then.
// MSG_NOSIGNAL makes a vanished peer an error return; SIGPIPE would by default end the process.
const char* send_all(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline,
                     const ConnectionLimits& limits, int stop_fd) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Wait w = wait_for(fd, POLLOUT, deadline, limits.read_ms, stop_fd);
            if (w != Wait::kReady) return wait_text(w);
            continue;
        }
        return "send error";
    }
    return nullptr;
}

// After the last reply: tell the peer we are done and give it a moment to close its side, so
// that the reply is not cut off by a reset.
void end_gracefully(int fd, const ConnectionLimits& limits, int stop_fd) {
    ::shutdown(fd, SHUT_WR);
    // This deadline is separate from the connection's own, so the peer gets its moment even when
    // the overall time is nearly used up.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.linger_ms);
    std::uint8_t sink[1024];
    for (;;) {
        // What the peer still sends is read and dropped, because closing a socket with unread data
        // makes TCP send a reset. The loop ends when the peer closes, on an error, on a time-out
        // or on a stop.
        if (wait_for(fd, POLLIN, deadline, limits.linger_ms, stop_fd) != Wait::kReady) return;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
    }
}

// The peer as address:port, or "?" when the socket no longer has a peer or is not IPv4.
std::string peer_text(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return "?";
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Only printable characters reach the log, whatever a peer sent.
std::string printable_text(std::string_view s) {
    std::string out(s);
    // Bytes from 128 up are replaced too: where char is signed they are negative and so below 32,
    // elsewhere they are above 126. Line breaks go as well, so an entry stays on one line.
    for (char& c : out)
        if (c < 32 || c > 126) c = '?';
    return out;
}

void log_exchange(const std::string& peer, std::uint16_t port, const ConnectionResult& r) {
    const std::string client = r.client_id.empty() ? "-" : printable_text(r.client_id);
    // One call per line, so lines of concurrent connections do not interleave.
    std::fprintf(stderr, "site: peer %s port %u: %s; client %s\n", peer.c_str(), unsigned(port),
                 printable_text(r.outcome).c_str(), client.c_str());
}

// Opens a listening TCP socket; an empty descriptor with error set on failure. The UniqueFd closes
// the socket on the early returns.
UniqueFd listen_on(in_addr address, std::uint16_t port, std::string& error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    // A restarted server binds again at once, even while old connections linger.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Already in network byte order from inet_pton, so only the port needs htons.
    a.sin_addr = address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

}  // namespace

// Runs one connection: read a frame, pass its body to the exchange, frame and send the reply, and
// repeat until the exchange ends it or a step fails. One deadline covers all frames, so sending
// more of them buys a peer no extra time. fd is not closed here; it stays with the caller.
ConnectionResult serve_connection(int fd, SiteExchange& exchange, const ConnectionLimits& limits,
                                  int stop_fd) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.overall_ms);
    const char* failure = nullptr;
    bool ended = false;
    std::vector<std::uint8_t> buffer;
    while (!ended && failure == nullptr) {
        std::uint8_t prefix[kFramePrefixSize];
        if ((failure = read_exact(fd, prefix, deadline, limits, stop_fd)) != nullptr) break;
        const std::uint32_t total = load_u32le(prefix + 4);
        if (std::memcmp(prefix, kFrameMagic, 4) != 0) {
            failure = "not a frame";
            break;
        }
        // The first test must precede the subtraction: total is unsigned, so a total of 5 minus 8
        // would wrap to a huge number. A total of 8, an empty body, is refused too. Both tests
        // come before the buffer is sized, so max_body bounds the memory a peer's number can
        // claim.
        if (total <= kFramePrefixSize || total - kFramePrefixSize > limits.max_body) {
            failure = "frame length out of bounds";
            break;
        }
        buffer.assign(total - kFramePrefixSize, 0);
        if ((failure = read_exact(fd, buffer, deadline, limits, stop_fd)) != nullptr) break;

        ExchangeReply reply = exchange.on_message(buffer);
        // Wiped before the action is looked at, so the message does not outlive its handling
        // whichever way the loop goes on.
        OPENSSL_cleanse(buffer.data(), buffer.size());
        // Ends without a reply and without a failure, so the result carries the exchange's outcome
        // alone.
        if (reply.action == ExchangeReply::Action::kClose) break;
        std::vector<std::uint8_t> frame(kFramePrefixSize + reply.body.size());
        std::memcpy(frame.data(), kFrameMagic, 4);
        // The length counts the prefix as well: a 100-byte body goes out with 108 here.
        store_u32le(frame.data() + 4, std::uint32_t(frame.size()));
        std::memcpy(frame.data() + kFramePrefixSize, reply.body.data(), reply.body.size());
        failure = send_all(fd, frame, deadline, limits, stop_fd);
        // Only a reply that was sent whole is worth lingering for. Without kSendAndEnd the loop
        // goes on to the peer's next frame.
        if (failure == nullptr && reply.action == ExchangeReply::Action::kSendAndEnd) {
            end_gracefully(fd, limits, stop_fd);
            ended = true;
        }
    }
    ConnectionResult result;
    result.client_id = exchange.client_id();
    // A socket failure is put in front of what the exchange had reached, so the log shows both.
    result.outcome = failure ? std::string(failure) + " (after: " + exchange.outcome() + ")"
                             : exchange.outcome();
    return result;
}

// What a running server owns. Its address must stay fixed, since the acceptor and the workers use
// it through plain pointers. context is given a pointer to the store, so store is declared first
// and destroyed after it.
struct SiteServer::Impl {
    SiteServerOptions options;
    std::unique_ptr<SiteStore> store;
    SiteContext context;
    UniqueFd listeners[2];  // authentication, registration
    UniqueFd stop_fd;
    std::thread acceptor;

    // One connection's thread. done is written by that thread and read by the acceptor, hence
    // atomic. The thread holds a pointer to its own Worker, which std::list keeps valid while
    // other entries come and go.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> workers;  // touched by the acceptor only, and by stop() after it ends

    // With all false, joins only workers that have set done, so the acceptor does not wait for a
    // live connection. With all true, waits for every one. The join must come before erase:
    // destroying a joinable std::thread ends the process.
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

    // The thread body of one connection, which owns fd. An exception that left it would end the
    // whole process, so everything that serves the peer runs inside the try.
    void serve(UniqueFd fd, SiteService service, std::uint16_t port, Worker* worker) {
        // Declared outside the try so that the handler can still name the peer.
        std::string peer = "?";
        try {
            // Taken now: once the peer has gone, the socket no longer knows it.
            peer = peer_text(fd.get());
            SiteExchange exchange(context, service);
            ConnectionResult r =
                serve_connection(fd.get(), exchange, options.limits, stop_fd.get());
            log_exchange(peer, port, r);
        } catch (...) {
            // Memory ran out, most likely; the connection goes, the server stays.
            log_exchange(peer, port, {"internal error", {}});
        }
        fd.reset();
        // Last on purpose: from here on the acceptor may join this thread and erase the Worker,
        // with the socket already closed.
        worker->done.store(true);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[3] = {{listeners[0].get(), POLLIN, 0},
                             {listeners[1].get(), POLLIN, 0},
                             {stop_fd.get(), POLLIN, 0}};
            // The one-second limit lets finished workers be joined even when nobody connects.
            int n = ::poll(fds, 3, 1000);
            reap(false);
            if (n < 0 && errno != EINTR) return;
            if (n <= 0) continue;
            // Looked at before the listeners, so no new connection is taken once a stop was asked
            // for.
            if (fds[2].revents & POLLIN) return;
            // Index 0 is the authentication listener and 1 the registration one; the same index
            // picks the port and the service below.
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // fd owns the accepted socket, so each continue below closes it.
                UniqueFd fd(::accept4(listeners[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
                const std::uint16_t port =
                    i == 0 ? options.authentication_port : options.registration_port;
                if (!fd) {
                    // Out of descriptors, say: give the open connections time to end.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                // Workers that ended since the last reap still count. The max with 0 matters for a
                // negative limit: cast directly it would become a huge size_t and admit everyone,
                // while 0 refuses everyone.
                if (workers.size() >= std::size_t(std::max(options.limits.max_connections, 0))) {
                    log_exchange(peer_text(fd.get()), port, {"busy, closed", {}});
                    continue;
                }
                const SiteService service =
                    i == 0 ? SiteService::kAuthentication : SiteService::kRegistration;
                try {
                    // The Worker joins the list before its thread starts, because the thread needs
                    // the entry's final address.
                    Worker& w = workers.emplace_back();
                    try {
                        w.thread =
                            std::thread(&Impl::serve, this, std::move(fd), service, port, &w);
                    } catch (...) {
                        // Without a thread nothing would ever set done, so the entry would stay
                        // and take up a place under the limit until the server stops.
                        workers.pop_back();
                        throw;
                    }
                } catch (...) {
                    // Also reached when the list entry itself cannot be made. The peer is given as
                    // "?" because fd may already have been moved from.
                    log_exchange("?", port, {"no thread for the connection, closed", {}});
                }
            }
        }
    }
};

SiteServer::SiteServer() = default;

// Ends the threads before the members go, as they still use them.
SiteServer::~SiteServer() {
    stop();
}

// Prepares a complete Impl on the side and moves it into impl_ last, so a failure at any step
// returns false with the server stopped and what was opened released. A server already running is
// stopped first, which also frees its ports for the new one.
bool SiteServer::start(const SiteServerOptions& options, std::string& error) {
    stop();
    auto impl = std::make_unique<Impl>();
    impl->options = options;

    in_addr address{};
    if (::inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        error = "not a dotted IPv4 address: " + options.address;
        return false;
    }
    RsaKeyPtr site_key = load_site_key(options.key_path, error);
    if (!site_key) return false;
    std::optional<ReplyKey> reply_key = reply_key_from_file(options.sudatprk_path);
    if (!reply_key) {
        error = "cannot read " + options.sudatprk_path;
        return false;
    }
    // Must come before make_site_context, which takes site_key away.
    std::optional<StoreKey> store_key = store_key_from_site_key(*site_key);
    if (!store_key) {
        error = "cannot derive the store key from the site key";
        return false;
    }
    impl->store = SiteStore::open(options.store_path, *store_key, error);
    // Wiped before the result is tested, so a failed open clears this copy too.
    OPENSSL_cleanse(store_key->data(), store_key->size());
    if (!impl->store) return false;
    const bool made =
        make_site_context(impl->context, std::move(site_key), *reply_key, setting_message_mask(),
                          options.switches, impl->store.get());
    OPENSSL_cleanse(reply_key->data(), reply_key->size());
    if (!made) {
        error = "cannot set up the keys";
        return false;
    }

    impl->listeners[0] = listen_on(address, options.authentication_port, error);
    if (!impl->listeners[0]) return false;
    impl->listeners[1] = listen_on(address, options.registration_port, error);
    if (!impl->listeners[1]) return false;
    // Starts at count 0, so it is not readable until stop() writes to it.
    impl->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!impl->stop_fd) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    try {
        // The thread keeps the raw pointer, which stays valid when impl is moved below, as only
        // the ownership changes hands. This is the last step that can fail; an Impl dropped with
        // its thread running would end the process.
        impl->acceptor = std::thread(&Impl::accept_loop, impl.get());
    } catch (...) {
        error = "cannot start the server thread";
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

// The order matters: signal, join the acceptor so that nothing else touches workers, join the
// workers, then free the Impl they were using. It returns only when the open connections have
// ended. With no server running it does nothing, so start() and the destructor can call it at any
// time.
void SiteServer::stop() {
    if (!impl_) return;
    // An eventfd takes its count as an 8-byte integer, hence the 64-bit type.
    const std::uint64_t one = 1;
    // The descriptor stays readable from now on: every poll on it returns at once.
    while (::write(impl_->stop_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    impl_->reap(true);
    impl_.reset();
}

// Empty unless start() has succeeded and stop() has not run since.
std::string SiteServer::listening_text() const {
    if (!impl_) return {};
    const std::string& a = impl_->options.address;
    return "listening on " + a + ":" + std::to_string(impl_->options.authentication_port) +
           " and " + a + ":" + std::to_string(impl_->options.registration_port);
}

}  // namespace vtapa

// The socket side of the site server, with the frames of wapa/messages.h. The server reads the
// 8-byte prefix, refuses a frame outside 9 .. 8 + max_body bytes before reading on, then reads
// exactly the body. Sockets stay blocking; every wait is a poll with the connection's remaining
// time and the server's stop descriptor.
#include "server/site_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_layer.h"
#include "base/listener.h"
#include "server/site_key.h"
#include "server/site_store.h"
#include "wapa/messages.h"
#include "wapa/reply_key.h"

namespace vtapa {

namespace {

using Clock = SocketClock;

const char* wait_text(SocketWait w) {
    switch (w) {
        case SocketWait::kTimeOut:
            return "time-out";
        case SocketWait::kStopped:
            return "server stopping";
        default:
            return "socket error";
    }
}

// Reads exactly out.size() bytes. nullptr on success, else why not.
const char* read_exact(int fd, std::span<std::uint8_t> out, Clock::time_point deadline,
                       const ConnectionLimits& limits, int stop_fd) {
    std::size_t have = 0;
    while (have < out.size()) {
        SocketWait w = wait_socket(fd, POLLIN, deadline, stop_fd, limits.read_ms);
        if (w != SocketWait::kReady) return wait_text(w);
        ssize_t n = ::recv(fd, out.data() + have, out.size() - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return "receive error";
        if (n == 0) return have == 0 ? "peer closed" : "peer closed inside a frame";
        have += std::size_t(n);
    }
    return nullptr;
}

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
            SocketWait w = wait_socket(fd, POLLOUT, deadline, stop_fd, limits.read_ms);
            if (w != SocketWait::kReady) return wait_text(w);
            continue;
        }
        return "send error";
    }
    return nullptr;
}

// Only printable characters reach the log, whatever a peer sent.
std::string printable_text(std::string_view s) {
    std::string out(s);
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

}  // namespace

ConnectionResult serve_connection(int fd, SiteExchange& exchange, const ConnectionLimits& limits,
                                  int stop_fd) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.overall_ms);
    const char* failure = nullptr;
    bool ended = false;
    std::vector<std::uint8_t> buffer;
    while (!ended && failure == nullptr) {
        std::uint8_t prefix[kFramePrefixSize];
        if ((failure = read_exact(fd, prefix, deadline, limits, stop_fd)) != nullptr) break;
        const std::optional<std::uint32_t> declared = frame_total(prefix);
        if (!declared) {
            failure = "not a frame";
            break;
        }
        const std::uint32_t total = *declared;
        if (total <= kFramePrefixSize || total - kFramePrefixSize > limits.max_body) {
            failure = "frame length out of bounds";
            break;
        }
        buffer.assign(total - kFramePrefixSize, 0);
        if ((failure = read_exact(fd, buffer, deadline, limits, stop_fd)) != nullptr) break;

        ExchangeReply reply = exchange.on_message(buffer);
        OPENSSL_cleanse(buffer.data(), buffer.size());
        if (reply.action == ExchangeReply::Action::kClose) break;
        failure = send_all(fd, framed(reply.body), deadline, limits, stop_fd);
        if (failure == nullptr && reply.action == ExchangeReply::Action::kSendAndEnd) {
            end_gracefully(fd, limits.linger_ms, stop_fd);
            ended = true;
        }
    }
    ConnectionResult result;
    result.client_id = exchange.client_id();
    result.outcome = failure ? std::string(failure) + " (after: " + exchange.outcome() + ")"
                             : exchange.outcome();
    return result;
}

struct SiteServer::Impl {
    SiteServerOptions options;
    std::unique_ptr<SiteStore> store;
    SiteContext context;
    Acceptor acceptor;  // last: stops before what its connections use goes

    std::uint16_t port_of(std::size_t which) const {
        return which == 0 ? options.authentication_port : options.registration_port;
    }

    void serve(std::size_t which, UniqueFd fd) {
        const std::uint16_t port = port_of(which);
        std::string peer = "?";
        try {
            // Taken now: once the peer has gone, the socket no longer knows it.
            peer = peer_text(fd.get());
            const SiteService service =
                which == 0 ? SiteService::kAuthentication : SiteService::kRegistration;
            SiteExchange exchange(context, service);
            ConnectionResult r =
                serve_connection(fd.get(), exchange, options.limits, acceptor.stop_fd());
            log_exchange(peer, port, r);
        } catch (...) {
            // Memory ran out, most likely; the connection goes, the server stays.
            log_exchange(peer, port, {"internal error", {}});
        }
    }
};

SiteServer::SiteServer() = default;

SiteServer::~SiteServer() {
    stop();
}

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
    std::optional<StoreKey> store_key = store_key_from_site_key(*site_key);
    if (!store_key) {
        error = "cannot derive the store key from the site key";
        return false;
    }
    impl->store = SiteStore::open(options.store_path, *store_key, error);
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

    std::vector<UniqueFd> listeners;
    for (const std::uint16_t port : {options.authentication_port, options.registration_port}) {
        listeners.push_back(listen_tcp(address, port, "port " + std::to_string(port), error));
        if (!listeners.back()) return false;
    }
    Impl* self = impl.get();
    Acceptor::Handlers handlers;
    handlers.serve = [self](std::size_t which, UniqueFd fd) { self->serve(which, std::move(fd)); };
    handlers.busy = [self](std::size_t which, UniqueFd fd) {
        log_exchange(peer_text(fd.get()), self->port_of(which), {"busy, closed", {}});
    };
    handlers.no_thread = [self](std::size_t which) {
        log_exchange("?", self->port_of(which), {"no thread for the connection, closed", {}});
    };
    if (!impl->acceptor.start(std::move(listeners), options.limits.max_connections,
                              std::move(handlers), error))
        return false;
    impl_ = std::move(impl);
    return true;
}

void SiteServer::stop() {
    if (!impl_) return;
    impl_->acceptor.stop();
    impl_.reset();
}

std::string SiteServer::listening_text() const {
    if (!impl_) return {};
    const std::string& a = impl_->options.address;
    return "listening on " + a + ":" + std::to_string(impl_->options.authentication_port) +
           " and " + a + ":" + std::to_string(impl_->options.registration_port);
}

}  // namespace vtapa

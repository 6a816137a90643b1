// SPDX-License-Identifier: Apache-2.0
// The static web server: one request per connection, within deadlines and at a minimum
// rate, answered with a file beneath the root (http_request.h, http_answer.h say what goes
// over the wire). It runs on the house's server engine (web/event_loop.h): one event loop
// on a thread of its own owns every socket, each connection a coroutine on it. After the
// answer the server shuts its sending side, drains what the client still sends for a moment
// (so the answer is not cut off by a reset) and closes.
//
// The file is opened relative to the root with no step of the path leaving it (Folder of
// the file layer), so a symbolic link that leaves the root is not followed; a folder serves
// its "index.html" under the same rule.
#include "web/static_web.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/listener.h"
#include "base/privileges.h"
#include "web/event_loop.h"
#include "web/http_answer.h"
#include "web/http_request.h"

namespace vtapa {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = LoopClock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kLinger = Milliseconds(1000);
// The longest part of a request target that reaches the log.
constexpr std::size_t kLoggedTarget = 200;
// stop(): how long the open connections get to see the stop and end, before the loop is cut.
constexpr auto kStopGrace = Milliseconds(2000);

Clock::time_point after_ms(int ms) {
    return Clock::now() + Milliseconds(ms);
}

// A transfer that must keep to a minimum rate once its grace has passed.
class Pace {
  public:
    explicit Pace(int min_rate) : min_rate_(min_rate), start_(Clock::now()) {}
    void moved(std::size_t n) { bytes_ += n; }
    bool too_slow() const {
        const auto ms = milliseconds_between(start_, Clock::now());
        return ms > kRateGraceMs && double(bytes_) * 1000.0 < double(min_rate_) * double(ms);
    }
    // The next wait: until the deadline, but short enough to notice a stalled transfer.
    Clock::time_point next_wait(Clock::time_point deadline) const {
        return std::min(deadline, Clock::now() + Milliseconds(250));
    }

  private:
    int min_rate_;
    Clock::time_point start_;
    std::size_t bytes_ = 0;
};

// What one read or write of a connection gave: moved bytes, or woke at its time without.
struct Step {
    std::error_code ec;
    std::size_t bytes = 0;
    bool woke = false;
};

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits for op (an awaitable of (error, bytes)) until at; woke when the time came first, the
// operation then cancelled.
template <class Op>
asio::awaitable<Step> until(tcp::socket& socket, Clock::time_point at, Op op) {
    asio::steady_timer wake(socket.get_executor(), at);
    auto r = co_await (std::move(op) || wake.async_wait(kTuple));
    if (r.index() == 1) co_return Step{{}, 0, true};
    auto [ec, n] = std::get<0>(r);
    co_return Step{ec, n, false};
}

// ---- the request ----

enum class Head { kComplete, kTooLarge, kTimeOut, kTooSlow, kClosed, kStopped, kError };

// ---- the file ----

constexpr std::string_view kIndexFile = "index.html";

// A regular file to serve for path: the file itself or a folder's "index.html", whose path
// replaces path. Gives the status: 200 with file filled, 404 for anything not servable, 500
// otherwise.
int open_for_serving(const Folder& root, std::string& path, std::optional<RegularFile>& file) {
    file = root.open_file(path, kIndexFile);
    if (file) return 200;
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:
        case ELOOP:
        case EACCES:
        case EPERM:
        case ENAMETOOLONG:
        case ENXIO:
        case ENODEV:
        case EINVAL:  // no regular file
            return 404;
        default:
            return 500;
    }
}

// ---- the answer ----

// How an answer goes out: each wait for room at most timeout_ms, all of it by the request's
// deadline, at the minimum rate.
struct Sending {
    int timeout_ms;
    Clock::time_point deadline;
    Pace pace;
};

// Only printable characters reach the log, whatever a client sent.
std::string printable(std::string_view s, std::size_t max) {
    std::string out(s.substr(0, max));
    for (char& c : out)
        if (c < 32 || c > 126 || c == '"') c = '?';
    if (s.size() > max) out += "...";
    return out;
}

struct Outcome {
    std::string request = "-";  // "METHOD target", printable
    int status = 0;             // 0: no answer was sent
    long long bytes = 0;        // body bytes sent
    bool complete = false;      // the whole answer went out
    const char* note = nullptr;
};

void log_request(const std::string& peer, const Outcome& o) {
    char status[16] = "-";
    if (o.status) std::snprintf(status, sizeof status, "%d", o.status);
    // One call per line, so lines of concurrent connections do not interleave.
    std::fprintf(stderr, "web: %s \"%s\" %s %lld%s%s%s\n", peer.c_str(), o.request.c_str(), status,
                 o.bytes, o.note ? " (" : "", o.note ? o.note : "", o.note ? ")" : "");
}

}  // namespace

struct StaticWebServer::Impl {
    StaticWebOptions options;
    std::optional<Folder> root;
    std::uint16_t port = 0;

    // On the loop's thread only.
    bool stopping = false;
    std::unordered_map<std::uint32_t, int> per_source;  // connections served, by address
    std::unordered_set<tcp::socket*> open;              // their sockets, closed by stop()
    std::atomic<int> serving{0};                        // open.size(), for stop()

    // Last: its coroutines, destroyed with it, use what is above.
    EventLoops loops{1};

    tcp::acceptor& listener() { return *loops.front().listeners.front(); }

    Sending sending(Clock::time_point accepted) const {
        return {options.timeout_ms, accepted + Milliseconds(options.request_ms),
                Pace(options.min_rate)};
    }

    asio::awaitable<Head> read_head(tcp::socket& socket, std::string& head,
                                    Clock::time_point deadline) {
        head.clear();
        std::uint8_t buf[4096];
        Pace pace(options.min_rate);
        const std::size_t max = options.max_request;
        for (;;) {
            if (head.size() >= max) co_return Head::kTooLarge;
            if (pace.too_slow()) co_return Head::kTooSlow;
            const std::size_t want = std::min(sizeof buf, max - head.size());
            const Step got =
                co_await until(socket, pace.next_wait(deadline),
                               socket.async_read_some(asio::buffer(buf, want), kTuple));
            if (stopping) co_return Head::kStopped;
            if (got.woke) {
                if (Clock::now() < deadline) continue;
                co_return Head::kTimeOut;
            }
            if (got.ec == asio::error::eof) co_return Head::kClosed;
            if (got.ec) co_return Head::kError;
            head.append(reinterpret_cast<const char*>(buf), got.bytes);
            pace.moved(got.bytes);
            const std::size_t end = head_end(head);
            if (end != std::string_view::npos) {
                head.resize(end);
                co_return Head::kComplete;
            }
        }
    }

    // The whole of data. nullptr or why not.
    asio::awaitable<const char*> send_all(tcp::socket& socket, std::string_view data,
                                          Sending& how) {
        std::size_t sent = 0;
        auto wait_until = Clock::now() + Milliseconds(how.timeout_ms);
        while (sent < data.size()) {
            if (how.pace.too_slow()) co_return "client takes the answer too slowly";
            const auto limit = std::min(wait_until, how.deadline);
            const Step put =
                co_await until(socket, how.pace.next_wait(limit),
                               socket.async_write_some(asio::buffer(data.substr(sent)), kTuple));
            if (stopping) co_return "server stopping";
            if (put.woke) {
                if (Clock::now() < limit) continue;
                co_return Clock::now() >= how.deadline ? "request deadline" : "send time-out";
            }
            if (put.ec || put.bytes == 0) co_return "peer gone";
            sent += put.bytes;
            how.pace.moved(put.bytes);
            wait_until = Clock::now() + Milliseconds(how.timeout_ms);
        }
        co_return nullptr;
    }

    // Sends a short answer with a text body (none for HEAD).
    asio::awaitable<const char*> send_error(tcp::socket& socket, int status, bool head_only,
                                            Outcome& o, Clock::time_point accepted) {
        const std::string body = std::to_string(status) + " " + reason(status) + "\n";
        std::string answer = response_head(status, "text/plain", (long long)body.size(), {});
        if (!head_only) answer += body;
        o.status = status;
        Sending how = sending(accepted);
        const char* failed = co_await send_all(socket, answer, how);
        o.complete = failed == nullptr;
        if (o.complete && !head_only) o.bytes = (long long)body.size();
        co_return failed;
    }

    // An answer of status with its note, or the note the failure to send it gave.
    asio::awaitable<void> refuse(tcp::socket& socket, int status, const char* note, Outcome& o,
                                 Clock::time_point accepted) {
        o.note = co_await send_error(socket, status, false, o, accepted);
        if (!o.note) o.note = note;
    }

    asio::awaitable<Outcome> serve_request(tcp::socket& socket) {
        Outcome o;
        std::string head;
        const Clock::time_point accepted = Clock::now();
        const auto head_deadline =
            std::min(after_ms(options.timeout_ms), accepted + Milliseconds(options.request_ms));
        switch (co_await read_head(socket, head, head_deadline)) {
            case Head::kComplete:
                break;
            case Head::kTooLarge:
                co_await refuse(socket, 431, "request too large", o, accepted);
                co_return o;
            case Head::kTimeOut:
                co_await refuse(socket, 408, "no whole request in time", o, accepted);
                co_return o;
            case Head::kTooSlow:
                co_await refuse(socket, 408, "request sent too slowly", o, accepted);
                co_return o;
            case Head::kClosed:
                o.note = head.empty() ? "closed without a request" : "closed inside the request";
                co_return o;
            case Head::kStopped:
                o.note = "server stopping";
                co_return o;
            case Head::kError:
                o.note = "socket error";
                co_return o;
        }

        WebRequest request;
        const int refused = parse_request(head, request);
        if (!request.method.empty()) {
            o.request =
                printable(request.method, 16) + " " + printable(request.target, kLoggedTarget);
        } else {
            const std::size_t first = head.find_first_not_of("\r\n");
            if (first != std::string::npos)
                o.request = printable(head.substr(first, head.find_first_of("\r\n", first) - first),
                                      kLoggedTarget);
        }
        const bool head_only = request.method == "HEAD";
        if (refused) {
            o.note = co_await send_error(socket, refused, head_only, o, accepted);
            co_return o;
        }

        std::optional<RegularFile> file;
        const int status = open_for_serving(*root, request.path, file);
        if (status != 200) {
            o.note = co_await send_error(socket, status, head_only, o, accepted);
            co_return o;
        }
        o.status = 200;
        const std::string answer =
            response_head(200, content_type(request.path), (long long)file->size(),
                          std::optional<std::int64_t>(file->modified()));
        Sending how = sending(accepted);
        if ((o.note = co_await send_all(socket, answer, how)) != nullptr) co_return o;
        o.complete = head_only;
        if (head_only) co_return o;

        std::vector<std::uint8_t> chunk(kChunk);
        long long left = (long long)file->size();
        while (left > 0) {
            const auto n = file->read(
                std::span(chunk).first(std::size_t(std::min<long long>(left, (long long)kChunk))));
            if (!n || *n == 0) {
                // The file shrank while it was sent: the short body tells the client.
                o.note = "file changed while sent";
                co_return o;
            }
            if ((o.note = co_await send_all(socket, as_text(std::span(chunk).first(*n)), how)) !=
                nullptr)
                co_return o;
            left -= (long long)*n;
            o.bytes += (long long)*n;
        }
        o.complete = true;
        co_return o;
    }

    // After the answer: tell the peer we are done and give it a moment to close its side.
    asio::awaitable<void> end_gracefully(tcp::socket& socket) {
        std::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        const auto deadline = Clock::now() + kLinger;
        std::uint8_t sink[4096];
        for (;;) {
            const Step got = co_await until(socket, deadline,
                                            socket.async_read_some(asio::buffer(sink), kTuple));
            if (stopping || got.woke || got.ec) co_return;
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, std::uint32_t source, std::string peer) {
        // Counted when taken; released however the coroutine ends, also when the loop is
        // destroyed with it suspended.
        struct Counted {
            Impl& self;
            std::uint32_t source;
            tcp::socket& socket;
            ~Counted() {
                if (--self.per_source[source] <= 0) self.per_source.erase(source);
                self.open.erase(&socket);
                --self.serving;
            }
        } counted{*this, source, socket};
        open.insert(&socket);  // the coroutine's own socket, for stop() to close
        Outcome o;
        bool failed = false;
        try {
            if (stopping) co_return;
            o = co_await serve_request(socket);
            // Also after a refusal: the client may still be sending what was not read.
            if (o.complete) co_await end_gracefully(socket);
        } catch (...) {
            failed = true;  // memory ran out, most likely; the connection goes, the server stays
        }
        if (failed) {
            o = Outcome{};
            o.note = "internal error";
        }
        std::error_code ignored;
        socket.close(ignored);
        log_request(peer, o);
    }

    // The listener's thread never waits for a client: what does not fit is dropped.
    static void refuse_busy(const UniqueFd& fd) {
        Outcome o;
        const std::string body = "503 Service Unavailable\n";
        const std::string answer =
            response_head(503, "text/plain", (long long)body.size(), {}) + body;
        if (const SocketIo put = send_now(fd.get(), as_bytes(answer));
            put.result == SocketIo::kMoved && put.bytes > 0)
            o.status = 503;
        o.note = "busy";
        log_request(peer_text(fd.get()), o);
    }

    // Serves a taken connection while fewer than max-connections are served, and fewer
    // than max-per-source from its address; refuses it otherwise.
    void take(TakenConnection& taken) {
        int& from_source = per_source[taken.source];
        if (int(open.size()) >= options.max_connections || from_source >= options.max_per_source) {
            if (from_source == 0) per_source.erase(taken.source);
            refuse_busy(taken.fd);
            return;
        }
        std::string peer = peer_text(taken.fd.get());
        tcp::socket socket(loops.front().io);
        std::error_code ec;
        socket.assign(tcp::v4(), taken.fd.get(), ec);
        if (ec) {
            if (from_source == 0) per_source.erase(taken.source);
            Outcome o;
            o.note = "no socket for the connection, closed";
            log_request(peer, o);
            return;
        }
        taken.fd.release();
        ++from_source;
        ++serving;
        asio::co_spawn(loops.front().io, serve(std::move(socket), taken.source, peer),
                       asio::detached);
    }

    asio::awaitable<void> accept_loop() {
        tcp::acceptor& acceptor = listener();
        for (;;) {
            std::error_code ec;
            co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (stopping || !acceptor.is_open()) co_return;
            for (;;) {
                TakenConnection taken = take_connection(acceptor.native_handle());
                if (taken.result == TakenConnection::kNoneWaiting) break;
                if (taken.result == TakenConnection::kOutOfResources) {
                    // Descriptors ran out: the open connections must end first.
                    asio::steady_timer backoff(acceptor.get_executor(), Milliseconds(50));
                    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                if (taken.result == TakenConnection::kTaken) take(taken);
            }
        }
    }

    // On the loop's thread: no new connection, and every open one sees the stop at once.
    void begin_stop() {
        stopping = true;
        std::error_code ignored;
        listener().close(ignored);
        for (tcp::socket* s : open) s->close(ignored);
    }
};

StaticWebServer::StaticWebServer() = default;

StaticWebServer::~StaticWebServer() {
    stop();
}

bool StaticWebServer::start(const StaticWebOptions& options, std::string& error) {
    stop();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (options.timeout_ms <= 0 || options.max_request < 16 || options.request_ms <= 0 ||
        options.min_rate < 0 || options.max_per_source <= 0) {
        error = "the time-outs, the rate and the bounds must be positive";
        return false;
    }

    impl->root = Folder::open(options.root);
    if (!impl->root) {
        error = "cannot open the folder " + options.root + ": " + std::strerror(errno);
        return false;
    }
    if (!impl->loops.listen(options.address, options.port, error)) return false;
    std::error_code ec;
    impl->port = impl->listener().local_endpoint(ec).port();
    if (!become_user(options.user, error)) return false;
    Impl* self = impl.get();
    asio::co_spawn(self->loops.front().io, self->accept_loop(), asio::detached);
    if (!self->loops.run({})) {
        error = "cannot start the server's thread";
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

void StaticWebServer::stop() {
    if (!impl_) return;
    Impl* self = impl_.get();
    asio::post(self->loops.front().io, [self] { self->begin_stop(); });
    // The connections end by themselves once they see the stop; one that does not in time
    // is cut with the loop.
    const auto until = Clock::now() + kStopGrace;
    while (self->serving.load() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(Milliseconds(5));
    self->loops.stop();
    impl_.reset();
}

std::uint16_t StaticWebServer::port() const {
    return impl_ ? impl_->port : 0;
}

std::string StaticWebServer::serving_text() const {
    if (!impl_) return {};
    return "serving " + impl_->options.root + " on http://" + impl_->options.address + ":" +
           std::to_string(impl_->port) + "/";
}

}  // namespace vtapa

// The event loops of the site server, with the frames of wapa/messages.h. Each connection is
// one coroutine on the thread of the loop that accepted it: read the 8-byte prefix, refuse a
// frame whose body is empty or longer than the exchange takes for this message before
// reading on, read exactly the body, hand it to the workers (or work it here: run_here),
// write the framed reply. One
// timer per connection closes the socket when the deadline in force passes: the first frame
// by first-frame-ms after the accept, each later frame by frame-wait-ms after the reply, and
// everything by exchange-ms after the accept.
#include "server/site_server.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/cores.h"
#include "base/file_layer.h"
#include "base/ipv4_address.h"
#include "base/listener.h"
#include "base/open_file_limit.h"
#include "base/service_manager.h"
#include "server/fair_pool.h"
#include "server/log_tally.h"
#include "server/site_key.h"
#include "server/site_log.h"
#include "server/site_store.h"
#include "server/source_limits.h"
#include "wapa/messages.h"
#include "wapa/reply_key.h"

namespace vtapa {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Descriptors beyond the connections: listeners, the store, the log, the metrics.
constexpr std::uint64_t kSpareDescriptors = 64;
// Sources forgotten, and the tallies written, this often.
constexpr auto kSweepEvery = std::chrono::seconds(10);
constexpr auto kAcceptBackoff = milliseconds(50);
constexpr std::size_t kMaxMetricsRequest = 4096;
constexpr auto kMetricsDeadline = std::chrono::seconds(5);
constexpr auto kDrainPoll = milliseconds(20);
// The store watch: last uses written and the store pinged this often, the registrations
// counted every kCountEvery-th round.
constexpr auto kWatchEvery = std::chrono::seconds(5);
constexpr int kCountEvery = 12;
// At start, a PostgreSQL store that does not answer is tried again this often, and the wait
// logged at most this often.
constexpr auto kStoreRetry = milliseconds(1000);
constexpr auto kStoreWaitLogEvery = std::chrono::seconds(10);
// Connections taken in a row before the loop's other work gets a turn.
constexpr std::size_t kAcceptBatch = 64;
// The worker time (seconds, decaying by half each second) below which a source's messages
// may be worked on the loop's own thread (run_here): about ten authentications a second.
constexpr double kRunHereBudget = 0.005;
// event-loops 0: one per core up to this many; beyond, the workers' RSA is the bound.
constexpr unsigned kMaxDefaultLoops = 16;

// The body length a prefix declares; nullopt when it is not a frame, or its body is empty
// or longer than max_body.
std::optional<std::size_t> frame_body_length(const std::array<std::uint8_t, kFramePrefixSize>& p,
                                             std::size_t max_body) {
    const std::optional<std::uint32_t> total = frame_total(p);
    if (!total || *total <= kFramePrefixSize || *total - kFramePrefixSize > max_body)
        return std::nullopt;
    return *total - kFramePrefixSize;
}

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// One connection's socket and its deadline: when the timer runs out, the socket closes,
// which ends whatever the connection's coroutine waits for.
struct Conn : std::enable_shared_from_this<Conn> {
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;

    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void arm(Clock::time_point at) {
        timer.expires_at(at);  // a wait set before ends now, aborted
        timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->timed_out = true;
            std::error_code ignored;
            self->socket.close(ignored);
        });
    }
};

const char* read_failure(const Conn& c, const std::error_code& ec, std::size_t got) {
    if (c.timed_out) return "time-out";
    if (ec == asio::error::eof) return got == 0 ? "peer closed" : "peer closed inside a frame";
    if (ec == asio::error::operation_aborted) return "server stopping";
    return "receive error";
}

asio::awaitable<const char*> read_frame(Conn& c, std::vector<std::uint8_t>& body,
                                        std::size_t max_body) {
    std::array<std::uint8_t, kFramePrefixSize> prefix{};
    std::error_code ec;
    std::size_t got = co_await asio::async_read(c.socket, asio::buffer(prefix),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return read_failure(c, ec, got);
    const std::optional<std::size_t> length = frame_body_length(prefix, max_body);
    if (!length) co_return "not a frame, or a frame length out of bounds";
    body.assign(*length, 0);
    got = co_await asio::async_read(c.socket, asio::buffer(body),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return read_failure(c, ec, got + kFramePrefixSize);
    co_return nullptr;
}

// After the last reply: tell the peer we are done and let it close first, so the reply is
// not cut off by a reset.
asio::awaitable<void> linger(Conn& c, Clock::time_point until) {
    std::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    c.arm(until);
    std::array<std::uint8_t, 1024> sink{};
    for (;;) {
        co_await c.socket.async_read_some(asio::buffer(sink),
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Exchanges that a peer can end by the thousand without getting anything from the site are
// tallied (log_tally.h); the genuine outcomes, and clients that stalled after an answer, get
// a line each.
bool tallied(const SiteExchange& exchange) {
    switch (exchange.outcome_kind()) {
        case ExchangeOutcome::kRefused:
            return true;
        case ExchangeOutcome::kUnfinished:
            return exchange.messages_taken() == 0;
        default:
            return false;
    }
}

}  // namespace

struct SiteServer::Impl {
    SiteServerOptions options;
    SiteMetrics metrics;
    std::unique_ptr<SiteLog> log;
    std::unique_ptr<LogTally> tally;
    std::unique_ptr<SiteStore> store;
    SiteContext context;

    // Admission, shared by the loops (and by the coroutines as they are destroyed with
    // them, so declared before them).
    std::mutex admission_mutex;
    SiteLimits limits;                     // under admission_mutex
    std::unique_ptr<SourceTable> sources;  // under admission_mutex

    // One thread each, owning the sockets it accepted; each has listeners of its own on
    // both ports (SO_REUSEPORT), among which the kernel spreads new connections, so a storm
    // of connections is accepted, refused and timed out on every core at once.
    struct Loop {
        asio::io_context io{1};
        std::vector<std::unique_ptr<tcp::acceptor>> listeners;  // authentication, registration
        std::thread thread;
    };
    // Declared before the pool, which goes first: its dropped tasks hold handlers of the
    // loops' coroutines.
    std::vector<std::unique_ptr<Loop>> loops;
    std::unique_ptr<FairPool> pool;
    std::unique_ptr<tcp::acceptor> metrics_listener;  // on the first loop
    std::unique_ptr<asio::steady_timer> sweep_timer;  // on the first loop
    std::atomic<bool> accepting{false};               // the listeners are open

    // The store watch (watch()): its thread, and how it is told to end.
    RegistrationUses uses;
    std::thread watch_thread;
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    bool watch_stopping = false;  // under watch_mutex

    // Writes the uses noted since the last time; a failure keeps them for the next round.
    void write_uses() {
        std::vector<RegistrationUse> taken = uses.take();
        if (taken.empty() || store->record_uses(taken)) return;
        for (const RegistrationUse& u : taken) uses.note(u.client_id, u.at, u.key);
    }

    // Every kWatchEvery: the last uses written, the store pinged (its state logged when it
    // changes), and now and then the registrations counted; once more when told to stop.
    void watch() {
        bool was_up = true;
        for (int round = 0;; ++round) {
            {
                std::unique_lock lock(watch_mutex);
                watch_wake.wait_for(lock, kWatchEvery, [&] { return watch_stopping; });
                if (watch_stopping) break;
            }
            const bool up = store->ping();
            metrics.set_store_up(up);
            if (up != was_up) {
                if (up)
                    log->write(LogLevel::kInfo, "store-up", {{"store", store->where()}});
                else
                    log->write(LogLevel::kError, "store-down",
                               {{"store", store->where()},
                                {"reason", store_failure_name(last_store_error().kind)},
                                {"error", last_store_error().text}});
                was_up = up;
            }
            if (!up) continue;
            write_uses();
            if (round % kCountEvery == 0)
                if (std::optional<std::uint64_t> n = store->count()) metrics.set_registrations(*n);
        }
        write_uses();
    }

    // The store, waited for while it may come up (a PostgreSQL server that starts after
    // this one), up to store-wait-ms; each wait is logged, every kStoreWaitLogEvery.
    std::unique_ptr<SiteStore> open_store(const StoreKey* key, const StoreOptions& store_options,
                                          std::string& error) {
        const SiteConfig& c = options.config;
        const auto until = Clock::now() + milliseconds(c.store_wait_ms);
        auto next_line = Clock::now();
        for (;;) {
            error.clear();
            std::unique_ptr<SiteStore> s = open_site_store(c.store, key, store_options, error);
            if (s) return s;
            if (!store_may_come_up(c.store, error) || Clock::now() + kStoreRetry > until)
                return nullptr;
            if (Clock::now() >= next_line) {
                log->write(LogLevel::kWarning, "store-waiting",
                           {{"error", error},
                            {"waits-ms", std::to_string(std::max<std::int64_t>(
                                             0, ms_between(Clock::now(), until)))}});
                notify_service_manager("STATUS=waiting for the store: " + error);
                next_line = Clock::now() + kStoreWaitLogEvery;
            }
            std::this_thread::sleep_for(kStoreRetry);
        }
    }

    void stop_watch() {
        {
            std::lock_guard lock(watch_mutex);
            watch_stopping = true;
        }
        watch_wake.notify_all();
        if (watch_thread.joinable()) watch_thread.join();
    }

    void log_event(std::string_view event, LogFields fields) { log->write(event, fields); }

    std::optional<Refusal> admit(std::uint32_t source, SiteService service, Clock::time_point now,
                                 SiteLimits& in_force) {
        std::lock_guard lock(admission_mutex);
        in_force = limits;
        return sources->admit(source, service, now);
    }

    // Runs f on the workers, in source's turn; resumes the coroutine on its loop with the
    // reply, or with nullopt when the workers' queue is full.
    template <class F>
    auto on_workers(asio::any_io_executor loop, std::uint32_t source, F f) {
        return asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(std::optional<ExchangeReply>)>(
            [this, loop, source, f = std::move(f)](auto handler) mutable {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto ex = asio::get_associated_executor(*shared, loop);
                const bool queued = pool->submit(source, [shared, ex, f]() mutable {
                    std::optional<ExchangeReply> reply;
                    try {
                        reply = f();
                    } catch (...) {
                        reply = ExchangeReply{};  // memory ran out, most likely: close
                    }
                    asio::post(ex, [shared, reply = std::move(reply)]() mutable {
                        (*shared)(std::move(reply));
                    });
                });
                if (!queued) asio::post(ex, [shared]() mutable { (*shared)(std::nullopt); });
            },
            asio::use_awaitable);
    }

    // Whether the next message of exchange may be worked on this loop's thread: it does not
    // wait on the store, nothing waits for the workers, and its source has used little of
    // them lately. A client that behaves then skips two thread switches for its RSA; a
    // flood, and any work while the workers are behind, waits for them in the sources' turn.
    bool run_here(const SiteExchange& exchange, std::uint32_t source) {
        return !exchange.next_message_uses_store() && pool->may_run_here(source, kRunHereBudget);
    }

    // The next message of exchange worked on this thread, charged to its source as the
    // workers would charge it.
    std::optional<ExchangeReply> here(SiteExchange& exchange, std::span<std::uint8_t> body,
                                      std::uint32_t source) {
        const auto start = Clock::now();
        std::optional<ExchangeReply> reply;
        try {
            reply = exchange.on_message(body);
        } catch (...) {
            reply = ExchangeReply{};  // memory ran out, most likely: close
        }
        pool->ran_here(source, std::chrono::duration<double>(Clock::now() - start).count());
        return reply;
    }

    asio::awaitable<void> serve(tcp::socket socket, SiteService service, std::uint32_t source,
                                std::uint16_t port, Clock::time_point accepted, SiteLimits l) {
        // Counted by admit(); released however the coroutine ends, also when the loop is
        // destroyed with it suspended.
        struct Counted {
            Impl& self;
            std::uint32_t source;
            SiteService service;
            ~Counted() {
                {
                    std::lock_guard lock(self.admission_mutex);
                    self.sources->release(source);
                }
                self.metrics.closed(service);
            }
        } counted{*this, source, service};

        auto conn = std::make_shared<Conn>(std::move(socket));
        const asio::any_io_executor loop = conn->socket.get_executor();
        SiteExchange exchange(context, service);
        const auto exchange_deadline = accepted + milliseconds(l.exchange_ms);
        auto frame_deadline =
            std::min(accepted + milliseconds(l.first_frame_ms), exchange_deadline);
        const char* failure = nullptr;
        std::vector<std::uint8_t> body;
        try {
            for (;;) {
                conn->arm(frame_deadline);
                if ((failure = co_await read_frame(*conn, body, exchange.max_body()))) break;
                std::optional<ExchangeReply> reply;
                if (run_here(exchange, source))
                    reply = here(exchange, body, source);
                else
                    reply = co_await on_workers(
                        loop, source, [&exchange, &body] { return exchange.on_message(body); });
                OPENSSL_cleanse(body.data(), body.size());
                if (!reply) {
                    failure = "overloaded";
                    metrics.refused(service, Refusal::kOverloaded);
                    break;
                }
                if (reply->action == ExchangeReply::Action::kClose) break;
                conn->arm(exchange_deadline);
                std::error_code ec;
                co_await asio::async_write(conn->socket, asio::buffer(framed(reply->body)),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    failure = conn->timed_out ? "send time-out" : "send error";
                    break;
                }
                if (reply->action == ExchangeReply::Action::kSendAndEnd) {
                    co_await linger(*conn, std::min(Clock::now() + milliseconds(l.linger_ms),
                                                    exchange_deadline));
                    break;
                }
                frame_deadline =
                    std::min(Clock::now() + milliseconds(l.frame_wait_ms), exchange_deadline);
            }
        } catch (...) {
            failure = "internal error";
        }
        conn->timer.cancel();
        std::error_code ignored;
        conn->socket.close(ignored);

        ExchangeOutcome kind = exchange.outcome_kind();
        if (kind == ExchangeOutcome::kStoreError) {
            const StoreError& e = exchange.store_error();
            metrics.store_error(e.kind);
            if (e.kind == StoreFailure::kUnavailable) metrics.set_store_up(false);
            log->write(LogLevel::kError, "store_error",
                       {{"service", service_name(service)},
                        {"client", exchange.client_id().empty() ? "-" : exchange.client_id()},
                        {"reason", store_failure_name(e.kind)},
                        {"error", e.text.empty() ? "(no reason given)" : e.text},
                        {"store", store->where()}});
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - accepted).count();
        metrics.exchange_done(service, kind, seconds);
        const std::string outcome =
            failure ? std::string(failure) + " (after: " + exchange.outcome() + ")"
                    : exchange.outcome();
        if (tallied(exchange)) {
            tally->add("exchanges-tally",
                       {{"service", service_name(service)},
                        {"result", outcome_name(kind)},
                        {"outcome", outcome}},
                       source);
            co_return;
        }
        log_event("exchange",
                  {{"peer", ipv4_endpoint_text(source, port)},
                   {"service", service_name(service)},
                   {"result", outcome_name(kind)},
                   {"outcome", outcome},
                   {"client", exchange.client_id().empty() ? "-" : exchange.client_id()},
                   {"ms", std::to_string(ms_between(accepted, Clock::now()))}});
    }

    enum class Accepted { kAll, kOutOfDescriptors, kClosed };

    // Takes the connections waiting on acceptor until there are none, straight from the
    // kernel: a refused one costs an accept and a close, no socket object, no event
    // registration and no line of its own.
    asio::awaitable<Accepted> accept_waiting(Loop& loop, tcp::acceptor& acceptor,
                                             SiteService service, int& error_number) {
        for (std::size_t tries = 0;; ++tries) {
            // A long run of connections lets the loop's other work in between.
            if (tries % kAcceptBatch == kAcceptBatch - 1) {
                co_await asio::post(loop.io, asio::use_awaitable);
                if (!acceptor.is_open()) co_return Accepted::kClosed;
            }
            TakenConnection taken = take_connection(acceptor.native_handle());
            if (taken.result == TakenConnection::kNoneWaiting) co_return Accepted::kAll;
            if (taken.result == TakenConnection::kOutOfResources) {
                error_number = taken.error_number;
                co_return Accepted::kOutOfDescriptors;
            }
            if (taken.result != TakenConnection::kTaken) continue;
            const auto now = Clock::now();
            const std::uint32_t source = taken.source;
            SiteLimits in_force;
            if (std::optional<Refusal> why = admit(source, service, now, in_force)) {
                metrics.refused(service, *why);
                tally->add("refused-tally",
                           {{"service", service_name(service)}, {"reason", refusal_name(*why)}},
                           source);
                continue;  // the connection closes as it goes
            }
            metrics.opened(service);
            std::error_code ec;
            tcp::socket socket(loop.io);
            socket.assign(tcp::v4(), taken.fd.get(), ec);
            if (ec) {
                std::lock_guard lock(admission_mutex);
                sources->release(source);
                metrics.closed(service);
                continue;
            }
            taken.fd.release();
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(loop.io,
                           serve(std::move(socket), service, source, taken.port, now, in_force),
                           asio::detached);
        }
    }

    asio::awaitable<void> accept_loop(Loop& loop, tcp::acceptor& acceptor, SiteService service) {
        asio::steady_timer backoff(loop.io);
        bool told_out_of_descriptors = false;
        for (;;) {
            std::error_code ec;
            co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            for (;;) {
                int error_number = 0;
                const Accepted result =
                    co_await accept_waiting(loop, acceptor, service, error_number);
                if (result == Accepted::kClosed) co_return;
                if (result == Accepted::kAll) break;
                // Out of descriptors or memory: the open connections must end first.
                if (!told_out_of_descriptors)
                    log_event("accept-failed", {{"service", service_name(service)},
                                                {"error", std::strerror(error_number)}});
                told_out_of_descriptors = true;
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!acceptor.is_open()) co_return;
            }
            told_out_of_descriptors = false;
        }
    }

    asio::awaitable<void> metrics_request(tcp::socket socket) {
        auto conn = std::make_shared<Conn>(std::move(socket));
        conn->arm(Clock::now() + kMetricsDeadline);
        std::string request;
        std::error_code ec;
        co_await asio::async_read_until(conn->socket,
                                        asio::dynamic_buffer(request, kMaxMetricsRequest),
                                        "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string status = "200 OK", type = "text/plain", body;
        if (request.starts_with("GET /metrics ") || request.starts_with("GET / ")) {
            body = metrics.prometheus_text(pool->queued(), log->dropped());
            type = "text/plain; version=0.0.4";
        } else if (request.starts_with("GET /healthz ")) {
            body = "alive\n";  // the loops run: this very answer comes from one
        } else if (request.starts_with("GET /ready ")) {
            const bool store_up = metrics.store_up();
            const bool ready = store_up && accepting.load();
            if (!ready) status = "503 Service Unavailable";
            body = ready ? "ready\n"
                         : std::string(!accepting.load() ? "not accepting connections\n"
                                                         : "the store does not answer\n");
        } else {
            status = "404 Not Found";
            body = "not found\n";
        }
        const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        co_await asio::async_write(conn->socket, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
        conn->socket.shutdown(tcp::socket::shutdown_send, ec);
        conn->timer.cancel();
    }

    asio::awaitable<void> metrics_loop() {
        for (;;) {
            std::error_code ec;
            tcp::socket socket = co_await metrics_listener->async_accept(
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !metrics_listener->is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(loops.front()->io, metrics_request(std::move(socket)), asio::detached);
        }
    }

    void schedule_sweep() {
        sweep_timer->expires_after(kSweepEvery);
        sweep_timer->async_wait([this](const std::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(admission_mutex);
                sources->sweep(Clock::now());
            }
            tally->flush();
            schedule_sweep();
        });
    }

    bool bind(tcp::acceptor& a, const std::string& address, std::uint16_t port, bool shared,
              std::string& error) {
        std::error_code ec;
        const tcp::endpoint where(asio::ip::make_address_v4(address, ec), port);
        if (!ec) a.open(tcp::v4(), ec);
        // A restarted server binds again at once, even while old connections linger.
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && shared && !share_listening_port(a.native_handle()))
            ec = std::error_code(errno, std::system_category());
        if (!ec) a.bind(where, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) a.native_non_blocking(true, ec);
        if (ec)
            error =
                "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        return !ec;
    }

    // The loops' listeners of port, one each. A plain listener first finds a port that
    // another server holds (which SO_REUSEPORT would otherwise share with it).
    bool bind_loops(const std::string& address, std::uint16_t port, std::string& error) {
        if (loops.size() > 1) {
            asio::io_context probe_io{1};
            tcp::acceptor probe(probe_io);
            if (!bind(probe, address, port, false, error)) return false;
        }
        for (auto& loop : loops) {
            loop->listeners.push_back(std::make_unique<tcp::acceptor>(loop->io));
            if (!bind(*loop->listeners.back(), address, port, loops.size() > 1, error))
                return false;
        }
        return true;
    }

    // On each loop's own thread, as its sockets belong to it.
    void close_listeners() {
        accepting = false;
        for (auto& loop : loops) {
            asio::post(loop->io, [this, l = loop.get()] {
                std::error_code ignored;
                for (auto& listener : l->listeners) listener->close(ignored);
                if (l == loops.front().get()) {
                    if (metrics_listener) metrics_listener->close(ignored);
                    sweep_timer->cancel();
                }
            });
        }
    }
};

SiteServer::SiteServer() = default;

SiteServer::~SiteServer() {
    stop();
}

namespace {

// The name in every log line: the config's, else the host's.
std::string server_name(const SiteConfig& c) {
    if (!c.server_name.empty()) return c.server_name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "vtapa-site";
    return host;
}

// The key file is the site's identity: nobody but its owner may read it.
bool key_file_private(const std::string& path, bool allow_loose, std::string& error) {
    const std::optional<bool> loose = open_to_others(path);
    if (!loose) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (*loose && !allow_loose) {
        error = path +
                " may be read or changed by its group or others (chmod 600 it, or start "
                "with --allow-loose-key)";
        return false;
    }
    return true;
}

}  // namespace

bool SiteServer::start(const SiteServerOptions& options, std::string& error) {
    stop();
    const SiteConfig& c = options.config;
    if (!check_config(c, error)) return false;
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->limits = c.limits;

    impl->log = std::make_unique<SiteLog>();
    if (!impl->log->open(c.log_file, c.log_format, c.log_queue, server_name(c), error))
        return false;
    impl->metrics.set_build(options.version.empty() ? "unknown" : options.version);
    if (!key_file_private(c.key_path, c.allow_loose_key, error)) return false;
    RsaKeyPtr site_key = load_site_key(c.key_path, error);
    if (!site_key) return false;
    RsaKeyPtr previous_key;
    if (!c.previous_key_path.empty()) {
        if (!key_file_private(c.previous_key_path, c.allow_loose_key, error)) return false;
        previous_key = load_site_key(c.previous_key_path, error);
        if (!previous_key) return false;
    }
    std::optional<ReplyKey> reply_key = reply_key_from_file(c.sudatprk_path);
    if (!reply_key) {
        error = "cannot read " + c.sudatprk_path;
        return false;
    }
    std::optional<StoreKey> store_key = store_key_from_site_key(*site_key);
    std::optional<StoreKey> previous_store_key;
    if (previous_key) previous_store_key = store_key_from_site_key(*previous_key);
    if (!store_key || (previous_key && !previous_store_key)) {
        error = "cannot derive the store key from the site key";
        return false;
    }
    // Each worker uses a copy of the site key of its own (see SiteContext::worker_keys).
    impl->pool = std::make_unique<FairPool>(c.workers, set_worker_slot);
    const unsigned loop_count =
        c.event_loops ? c.event_loops : std::min(usable_cores(), kMaxDefaultLoops);
    impl->pool->set_max_queued(c.limits.max_queued_messages);
    StoreOptions store_options;
    store_options.connections =
        c.store_connections ? c.store_connections : impl->pool->threads() + loop_count;
    if (previous_store_key) store_options.previous_key = &*previous_store_key;
    impl->store = impl->open_store(&*store_key, store_options, error);
    OPENSSL_cleanse(store_key->data(), store_key->size());
    if (previous_store_key) OPENSSL_cleanse(previous_store_key->data(), previous_store_key->size());
    if (!impl->store) return false;
    const bool made =
        make_site_context(impl->context, std::move(site_key), *reply_key, setting_message_mask(),
                          options.switches, impl->store.get()) &&
        (!previous_key || add_previous_key(impl->context, std::move(previous_key)));
    OPENSSL_cleanse(reply_key->data(), reply_key->size());
    if (!made || !add_worker_keys(impl->context, impl->pool->threads() + loop_count)) {
        error = "cannot set up the keys";
        return false;
    }
    impl->context.uses = &impl->uses;

    const std::uint64_t wanted = std::uint64_t(c.limits.max_connections) + kSpareDescriptors;
    const std::uint64_t limit = raise_open_file_limit(wanted);
    if (limit < wanted)
        impl->log_event("open-file-limit",
                        {{"limit", std::to_string(limit)},
                         {"wanted", std::to_string(wanted)},
                         {"note",
                          "fewer connections than max-connections can be held; raise "
                          "the hard limit (LimitNOFILE=) or lower max-connections"}});

    for (unsigned i = 0; i < loop_count; ++i) impl->loops.push_back(std::make_unique<Impl::Loop>());
    for (const std::uint16_t port : {c.authentication_port, c.registration_port})
        if (!impl->bind_loops(c.address, port, error)) return false;
    asio::io_context& first = impl->loops.front()->io;
    if (!c.metrics.empty()) {
        std::string address;
        std::uint16_t port = 0;
        if (!split_address_port(c.metrics, address, port)) {
            error = "metrics: not ADDR:PORT: " + c.metrics;
            return false;
        }
        impl->metrics_listener = std::make_unique<tcp::acceptor>(first);
        if (!impl->bind(*impl->metrics_listener, address, port, false, error)) return false;
        if (!address.starts_with("127."))
            impl->log->write(
                LogLevel::kWarning, "metrics-beyond-loopback",
                {{"metrics", c.metrics}, {"note", "the metrics are served beyond this machine"}});
    }
    impl->sources = std::make_unique<SourceTable>(c.limits, Clock::now());
    impl->tally = std::make_unique<LogTally>(*impl->log);
    impl->sweep_timer = std::make_unique<asio::steady_timer>(first);

    Impl* self = impl.get();
    for (auto& loop : self->loops) {
        asio::co_spawn(loop->io,
                       self->accept_loop(*loop, *loop->listeners[0], SiteService::kAuthentication),
                       asio::detached);
        asio::co_spawn(loop->io,
                       self->accept_loop(*loop, *loop->listeners[1], SiteService::kRegistration),
                       asio::detached);
    }
    if (self->metrics_listener) asio::co_spawn(first, self->metrics_loop(), asio::detached);
    self->schedule_sweep();
    impl_ = std::move(impl);
    try {
        const unsigned first_slot = self->pool->threads();
        for (unsigned i = 0; i < self->loops.size(); ++i)
            self->loops[i]->thread = std::thread([l = self->loops[i].get(), slot = first_slot + i] {
                set_worker_slot(slot);
                l->io.run();
            });
    } catch (...) {
        error = "cannot start the server's threads";
        for (auto& loop : self->loops) loop->io.stop();
        for (auto& loop : self->loops)
            if (loop->thread.joinable()) loop->thread.join();
        self->pool->stop();
        impl_.reset();
        return false;
    }
    self->accepting = true;
    try {
        self->watch_thread = std::thread([self] { self->watch(); });
    } catch (...) {
        stop();
        error = "cannot start the server's threads";
        return false;
    }
    impl_->log_event("start", {{"listening", listening_text()},
                               {"store", impl_->store->where()},
                               {"key", impl_->context.key_id},
                               {"previous-key",
                                impl_->context.previous_key ? impl_->context.previous_key_id : "-"},
                               {"workers", std::to_string(impl_->pool->threads())},
                               {"event-loops", std::to_string(impl_->loops.size())},
                               {"store-connections", std::to_string(store_options.connections)},
                               {"open-file-limit", std::to_string(limit)}});
    notify_service_manager("READY=1\nSTATUS=" + listening_text());
    return true;
}

void SiteServer::reload(const SiteConfig& config) {
    if (!impl_) return;
    notify_service_manager("RELOADING=1");
    Impl* self = impl_.get();
    std::string error;
    if (!check_config(config, error)) {
        reload_refused(error);
        return;
    }
    if (!self->log->reopen(config.log_file, config.log_format, error))
        self->log_event("log-reopen-failed", {{"error", error}});
    const std::string restart = restart_only_changes(self->options.config, config);
    const SiteLimits limits = config.limits;
    {
        std::lock_guard lock(self->admission_mutex);
        self->limits = limits;
        self->sources->set_limits(limits);
    }
    self->pool->set_max_queued(limits.max_queued_messages);
    self->options.config.limits = limits;
    self->options.config.log_file = config.log_file;
    self->options.config.log_format = config.log_format;
    self->log_event("reload", {{"restart-needed-for", restart.empty() ? "-" : restart}});
    notify_service_manager("READY=1");
}

void SiteServer::reload_refused(const std::string& error) {
    if (!impl_) return;
    impl_->metrics.reload_refused();
    impl_->log->write(LogLevel::kError, "reload-refused",
                      {{"error", error}, {"note", "the config in force stays"}});
    // The service manager shows the status line; readiness stays, with the old config.
    notify_service_manager("READY=1\nSTATUS=reload refused: " + error);
}

bool SiteServer::logs_to_standard_error() const {
    return impl_ && impl_->log->to_standard_error();
}

void SiteServer::drain() {
    if (!impl_) return;
    Impl* self = impl_.get();
    notify_service_manager("STOPPING=1");
    self->close_listeners();
    const auto until = Clock::now() + milliseconds(self->options.config.limits.drain_ms);
    while (self->metrics.open_connections() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(kDrainPoll);
    self->log_event("drained", {{"cut", std::to_string(self->metrics.open_connections())}});
    stop();
}

void SiteServer::stop() {
    if (!impl_) return;
    Impl* self = impl_.get();
    for (auto& loop : self->loops) loop->io.stop();
    for (auto& loop : self->loops)
        if (loop->thread.joinable()) loop->thread.join();
    self->pool->stop();
    self->stop_watch();  // the last uses written
    self->tally->flush();
    self->log_event("stop", {});
    impl_.reset();
}

std::string SiteServer::listening_text() const {
    if (!impl_) return {};
    const SiteConfig& c = impl_->options.config;
    return "listening on " + c.address + ":" + std::to_string(c.authentication_port) + " and " +
           c.address + ":" + std::to_string(c.registration_port);
}

std::uint16_t SiteServer::metrics_port() const {
    if (!impl_ || !impl_->metrics_listener) return 0;
    std::error_code ec;
    return impl_->metrics_listener->local_endpoint(ec).port();
}

const SiteMetrics* SiteServer::metrics() const {
    return impl_ ? &impl_->metrics : nullptr;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Each connection is one coroutine on the thread of the loop that accepted it: read the
// 8-byte prefix, refuse a frame whose body is empty or longer than the exchange takes for
// this message before reading on, read exactly the body, hand it to the workers (or work it
// here: run_here), write the framed reply (a worker sends it itself as far as the socket
// takes it at once). The connection's one timer closes the socket when the deadline in force
// passes: the first frame by first-frame-ms after the accept, each later frame by
// frame-wait-ms after the reply, and everything by exchange-ms after the accept; it is off
// while a worker has the message.
#include "server/site_loops.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ipv4_address.h"
#include "base/listener.h"
#include "protocol/messages.h"

namespace vtapa {

namespace {

using asio::ip::tcp;
using Clock = LoopClock;
using std::chrono::milliseconds;

// Sources forgotten, and the tallies written, this often.
constexpr auto kSweepEvery = std::chrono::seconds(10);
constexpr auto kAcceptBackoff = milliseconds(50);
// Connections taken in a row before the loop's other work gets a turn.
constexpr std::size_t kAcceptBatch = 64;
// A connection goes to another loop when that one serves at least this many fewer: the
// kernel spreads connections among the loops' listeners by their addresses and ports, not by
// how busy each loop is, and a loop works the messages of its connections on its own thread.
constexpr int kSpreadMargin = 3;
// The worker time (seconds, decaying by half each second) below which a source's messages
// may be worked on the loop's own thread (run_here): about ten authentications a second.
constexpr double kRunHereBudget = 0.005;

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

const char* read_failure(const DeadlineSocket& c, const std::error_code& ec, std::size_t got) {
    if (c.timed_out) return "time-out";
    if (ec == asio::error::eof) return got == 0 ? "peer closed" : "peer closed inside a frame";
    if (ec == asio::error::operation_aborted) return "server stopping";
    return "receive error";
}

asio::awaitable<const char*> read_frame(DeadlineSocket& c, std::vector<std::uint8_t>& body,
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
asio::awaitable<void> linger(DeadlineSocket& c, Clock::time_point until) {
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

// Runs f on the workers, in source's turn; resumes the coroutine on its loop with the
// reply, or with nullopt when the workers' queue is full.
template <class F>
auto on_workers(FairPool& pool, asio::any_io_executor loop, std::uint32_t source, F f) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<ExchangeReply>)>(
        [&pool, loop, source, f = std::move(f)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*shared, loop);
            const bool queued = pool.submit(source, [shared, ex, f]() mutable {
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

// The next message of an exchange (or its part after a lookup: work), worked on a worker's
// thread, which also sends the framed reply (into frame) as far as the socket takes it now
// (sent), so that the client does not wait for the loop's thread to wake as well; what does
// not go now, or fails, is the loop's own write's. Nothing goes after the exchange's deadline.
template <class F>
ExchangeReply work_and_send(F work, int fd, Clock::time_point deadline,
                            std::vector<std::uint8_t>& frame, std::size_t& sent) {
    ExchangeReply reply = work();
    if (reply.action == ExchangeReply::Action::kClose || Clock::now() >= deadline) return reply;
    frame = framed(reply.body);
    const SocketIo io = send_now(fd, frame);
    if (io.result == SocketIo::kMoved) sent = io.bytes;
    return reply;
}

// Whether the next message of exchange may be worked on this loop's thread: it does not
// wait on the store (a lookup that the store answers in this process does not), nothing
// waits for the workers, and its source has used little of them lately. A client that
// behaves then skips two thread switches for each message; a flood, and any work while the
// workers are behind, waits for them in the sources' turn.
bool run_here(FairPool& pool, SiteStore& store, const SiteExchange& exchange,
              std::uint32_t source) {
    switch (exchange.next_message_store_use()) {
        case StoreUse::kWrite:
            return false;
        case StoreUse::kLookup:
            if (store.find_may_wait()) return false;
            break;
        case StoreUse::kNone:
            break;
    }
    return pool.may_run_here(source, kRunHereBudget);
}

// Whether message 1 of authentication looks its registration up on the loop's own
// connection: the loop has one open (and few lookups wait for it), and the lookup needs no write (a
// key rotation's re-seal, which the workers' path makes).
bool look_up_here(PostgresLookups* lookups, SiteStore& store, const SiteExchange& exchange) {
    return lookups && exchange.next_message_store_use() == StoreUse::kLookup &&
           !store.lookup_may_write() && lookups->takes_more();
}

// Work of an exchange (a message, or a part of one) done on this thread, charged to its
// source as the workers would charge it.
template <class F>
auto here(FairPool& pool, std::uint32_t source, F work) {
    const auto start = Clock::now();
    decltype(work()) reply;
    try {
        reply = work();
    } catch (...) {
        reply = ExchangeReply{};  // memory ran out, most likely: close
    }
    pool.ran_here(source, std::chrono::duration<double>(Clock::now() - start).count());
    return reply;
}

// Looks client_id's registration up on the loop's own connection; resumes the coroutine
// with what came.
auto on_loop_connection(PostgresLookups& lookups, std::string client_id) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchedRow)>(
        [&lookups, client_id = std::move(client_id)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            lookups.find(std::move(client_id),
                         [shared](FetchedRow& fetched) { (*shared)(std::move(fetched)); });
        },
        asio::use_awaitable);
}

}  // namespace

SiteLoops::SiteLoops(unsigned count, const SiteLimits& limits, const SiteServing& serving)
    : serving_(serving),
      limits_(limits),
      sources_(limits, Clock::now()),
      open_on_(new std::atomic<int>[count]()),
      loops_(count) {
    sweep_timer_ = std::make_unique<asio::steady_timer>(loops_.front().io);
    if (serving.loop_store_connections > 0)
        for (std::size_t i = 0; i < loops_.size(); ++i)
            lookups_.push_back(std::make_unique<PostgresLookups>(
                loops_[i].io, serving.pool, serving.loop_store, serving.loop_store_connections));
}

SiteLoops::~SiteLoops() {
    stop();
}

bool SiteLoops::listen(const std::string& address, std::uint16_t authentication_port,
                       std::uint16_t registration_port, std::string& error) {
    return loops_.listen(address, authentication_port, error) &&
           loops_.listen(address, registration_port, error);
}

asio::io_context& SiteLoops::first() {
    return loops_.front().io;
}

bool SiteLoops::run(unsigned first_slot) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        EventLoop& loop = loops_[i];
        asio::co_spawn(loop.io, accept_loop(i, *loop.listeners[0], SiteService::kAuthentication),
                       asio::detached);
        asio::co_spawn(loop.io, accept_loop(i, *loop.listeners[1], SiteService::kRegistration),
                       asio::detached);
        if (!lookups_.empty()) asio::post(loop.io, [l = lookups_[i].get()] { l->start(); });
    }
    schedule_sweep();
    if (!loops_.run([first_slot](unsigned i) { set_worker_slot(first_slot + i); })) return false;
    accepting_ = true;
    return true;
}

void SiteLoops::close_listeners(std::function<void()> on_first) {
    accepting_ = false;
    for (auto& loop : loops_) {
        const bool is_first = loop.get() == &loops_.front();
        asio::post(loop->io, [this, l = loop.get(), is_first, on_first] {
            std::error_code ignored;
            for (auto& listener : l->listeners) listener->close(ignored);
            if (is_first) {
                if (on_first) on_first();
                sweep_timer_->cancel();
            }
        });
    }
}

void SiteLoops::stop() {
    loops_.stop();
}

void SiteLoops::set_limits(const SiteLimits& limits) {
    std::lock_guard lock(admission_mutex_);
    limits_ = limits;
    sources_.set_limits(limits);
}

std::optional<Refusal> SiteLoops::admit(std::uint32_t source, SiteService service,
                                        Clock::time_point now, SiteLimits& in_force) {
    std::lock_guard lock(admission_mutex_);
    in_force = limits_;
    return sources_.admit(source, service, now);
}

void SiteLoops::release(std::uint32_t source, SiteService service, std::size_t loop) {
    open_on_[loop].fetch_sub(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(admission_mutex_);
        sources_.release(source);
    }
    serving_.metrics.closed(service);
}

asio::awaitable<void> SiteLoops::serve(tcp::socket socket, SiteService service,
                                       std::uint32_t source, std::uint16_t port,
                                       Clock::time_point accepted, SiteLimits l,
                                       std::size_t loop_index) {
    // Counted by admit() and spread_to(); released however the coroutine ends, also when the
    // loop is destroyed with it suspended.
    struct Counted {
        SiteLoops& self;
        std::uint32_t source;
        SiteService service;
        std::size_t loop;
        ~Counted() { self.release(source, service, loop); }
    } counted{*this, source, service, loop_index};

    FairPool& pool = serving_.pool;
    PostgresLookups* lookups = lookups_.empty() ? nullptr : lookups_[loop_index].get();
    auto conn = std::make_shared<DeadlineSocket>(std::move(socket));
    const asio::any_io_executor loop = conn->socket.get_executor();
    SiteExchange exchange(serving_.context, service);
    const auto exchange_deadline = accepted + milliseconds(l.exchange_ms);
    auto frame_deadline = std::min(accepted + milliseconds(l.first_frame_ms), exchange_deadline);
    const char* failure = nullptr;
    std::vector<std::uint8_t> body;
    try {
        for (;;) {
            conn->arm(frame_deadline);
            if ((failure = co_await read_frame(*conn, body, exchange.max_body()))) break;
            std::optional<ExchangeReply> reply;
            std::vector<std::uint8_t> frame;  // the framed reply, once made
            std::size_t sent = 0;             // how much of it a worker sent already
            // With a lookup on the loop's own connection: the message up to the lookup here,
            // the lookup (the socket keeps its deadline meanwhile), then the rest as a whole
            // message would go.
            FetchedRow fetched;
            bool looked_up = false;
            if (look_up_here(lookups, serving_.store, exchange)) {
                reply = here(pool, source, [&] { return exchange.lookup_first(body); });
                if (!reply) {
                    conn->arm(exchange_deadline);
                    fetched = co_await on_loop_connection(*lookups, exchange.client_id());
                    serving_.metrics.loop_lookup();
                    looked_up = true;
                }
            }
            const auto work = [&] {
                return looked_up ? exchange.lookup_done(fetched) : exchange.on_message(body);
            };
            if (reply) {
                // Answered before any lookup.
            } else if (looked_up ? pool.may_run_here(source, kRunHereBudget)
                                 : run_here(pool, serving_.store, exchange, source)) {
                reply = here(pool, source, work);
            } else {
                // The worker sends the reply itself. Nothing on this loop touches the socket
                // while the coroutine waits: the timer is off until the reply is in.
                conn->timer.cancel();
                reply =
                    co_await on_workers(pool, loop, source, [&, fd = conn->socket.native_handle()] {
                        return work_and_send(work, fd, exchange_deadline, frame, sent);
                    });
            }
            // The frame's vector (Asio reads into it) serves the next message: wiped after each.
            OPENSSL_cleanse(body.data(), body.size());
            if (!reply) {
                failure = "overloaded";
                serving_.metrics.refused(service, Refusal::kOverloaded);
                break;
            }
            if (reply->action == ExchangeReply::Action::kClose) break;
            conn->arm(exchange_deadline);
            if (frame.empty()) frame = framed(reply->body);
            if (sent < frame.size()) {
                std::error_code ec;
                co_await asio::async_write(conn->socket,
                                           asio::buffer(frame.data() + sent, frame.size() - sent),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    failure = conn->timed_out ? "send time-out" : "send error";
                    break;
                }
            }
            if (reply->action == ExchangeReply::Action::kSendAndEnd) {
                co_await linger(
                    *conn, std::min(Clock::now() + milliseconds(l.linger_ms), exchange_deadline));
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
    log_exchange(exchange, failure, service, source, port, accepted);
}

void SiteLoops::log_exchange(const SiteExchange& exchange, const char* failure, SiteService service,
                             std::uint32_t source, std::uint16_t port, Clock::time_point accepted) {
    SiteMetrics& metrics = serving_.metrics;
    const ExchangeOutcome kind = exchange.outcome_kind();
    if (kind == ExchangeOutcome::kStoreError) {
        const StoreError& e = exchange.store_error();
        metrics.store_error(e.kind);
        if (e.kind == StoreFailure::kUnavailable) metrics.set_store_up(false);
        serving_.log.write(LogLevel::kError, "store_error",
                           {{"service", service_name(service)},
                            {"client", exchange.client_id().empty() ? "-" : exchange.client_id()},
                            {"reason", store_failure_name(e.kind)},
                            {"error", e.text.empty() ? "(no reason given)" : e.text},
                            {"store", serving_.store.where()}});
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - accepted).count();
    metrics.exchange_done(service, kind, seconds);
    const std::string outcome = failure
                                    ? std::string(failure) + " (after: " + exchange.outcome() + ")"
                                    : exchange.outcome();
    if (tallied(exchange)) {
        serving_.tally.add("exchanges-tally",
                           {{"service", service_name(service)},
                            {"result", outcome_name(kind)},
                            {"outcome", outcome}},
                           source);
        return;
    }
    serving_.log.write("exchange",
                       {{"peer", ipv4_endpoint_text(source, port)},
                        {"service", service_name(service)},
                        {"result", outcome_name(kind)},
                        {"outcome", outcome},
                        {"client", exchange.client_id().empty() ? "-" : exchange.client_id()},
                        {"ms", std::to_string(ms_between(accepted, Clock::now()))}});
}

// Takes the connections waiting on acceptor until there are none, straight from the
// kernel: a refused one costs an accept and a close, no socket object, no event
// registration and no line of its own.
asio::awaitable<SiteLoops::Accepted> SiteLoops::accept_waiting(std::size_t own,
                                                               tcp::acceptor& acceptor,
                                                               SiteService service,
                                                               int& error_number) {
    for (std::size_t tries = 0;; ++tries) {
        // A long run of connections lets the loop's other work in between.
        if (tries % kAcceptBatch == kAcceptBatch - 1) {
            co_await asio::post(loops_[own].io, asio::use_awaitable);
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
            serving_.metrics.refused(service, *why);
            serving_.tally.add("refused-tally",
                               {{"service", service_name(service)}, {"reason", refusal_name(*why)}},
                               source);
            continue;  // the connection closes as it goes
        }
        serving_.metrics.opened(service);
        const std::size_t to = spread_to(own);
        Taken connection{std::move(taken.fd), source, taken.port, service, now, in_force, to};
        if (to == own) {
            start(to, connection);
            continue;
        }
        // Owned by the handler: a loop that stops before it runs closes and releases it.
        auto handed = std::shared_ptr<Taken>(new Taken(std::move(connection)), [this](Taken* t) {
            if (t->fd) release(t->source, t->service, t->loop);
            delete t;
        });
        asio::post(loops_[to].io, [this, handed, to] { start(to, *handed); });
    }
}

// The loop with the fewest connections open, when it has at least kSpreadMargin fewer than
// own; else own. Counted for it at once, so that the next choice sees it.
std::size_t SiteLoops::spread_to(std::size_t own) {
    std::size_t to = own;
    int least = open_on_[own].load(std::memory_order_relaxed) - kSpreadMargin + 1;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        const int n = open_on_[i].load(std::memory_order_relaxed);
        if (n < least) {
            least = n;
            to = i;
        }
    }
    open_on_[to].fetch_add(1, std::memory_order_relaxed);
    return to;
}

// On loop `to`'s thread: the connection's socket and coroutine.
void SiteLoops::start(std::size_t to, Taken& taken) {
    EventLoop& loop = loops_[to];
    std::error_code ec;
    tcp::socket socket(loop.io);
    socket.assign(tcp::v4(), taken.fd.get(), ec);
    if (ec) {
        taken.fd.reset();
        release(taken.source, taken.service, to);
        return;
    }
    taken.fd.release();
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loop.io,
                   serve(std::move(socket), taken.service, taken.source, taken.port, taken.accepted,
                         taken.limits, to),
                   asio::detached);
}

asio::awaitable<void> SiteLoops::accept_loop(std::size_t own, tcp::acceptor& acceptor,
                                             SiteService service) {
    asio::steady_timer backoff(loops_[own].io);
    bool told_out_of_descriptors = false;
    for (;;) {
        std::error_code ec;
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        for (;;) {
            int error_number = 0;
            const Accepted result = co_await accept_waiting(own, acceptor, service, error_number);
            if (result == Accepted::kClosed) co_return;
            if (result == Accepted::kAll) break;
            // Out of descriptors or memory: the open connections must end first.
            if (!told_out_of_descriptors)
                serving_.log.write("accept-failed", {{"service", service_name(service)},
                                                     {"error", std::strerror(error_number)}});
            told_out_of_descriptors = true;
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
        }
        told_out_of_descriptors = false;
    }
}

void SiteLoops::schedule_sweep() {
    sweep_timer_->expires_after(kSweepEvery);
    sweep_timer_->async_wait([this](const std::error_code& ec) {
        if (ec) return;
        {
            std::lock_guard lock(admission_mutex_);
            sources_.sweep(Clock::now());
        }
        serving_.tally.flush();
        schedule_sweep();
    });
}

}  // namespace vtapa

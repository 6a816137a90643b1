// SPDX-License-Identifier: Apache-2.0
#include "server/metrics_endpoint.h"

#include <chrono>

#include "web/http_answer.h"

namespace vtapa {

namespace {

using asio::ip::tcp;

// Answers small HTTP requests with coroutines on the caller's io_context. A successful open has to
// come before start, which keeps the callbacks and launches the accept loop. An accepted
// connection gets its own coroutine, which handles one request and ends; closing the listener ends
// the loop.
constexpr std::size_t kMaxRequest = 4096;
constexpr auto kDeadline = std::chrono::seconds(5);

}  // namespace

bool MetricsEndpoint::open(asio::io_context& io, const std::string& address, std::uint16_t port,
                           std::string& error) {
    io_ = &io;
    listener_ = std::make_unique<tcp::acceptor>(io);
    return listen_on(*listener_, address, port, false, error);
}

void MetricsEndpoint::start(Answers answers) {
    answers_ = std::move(answers);
    asio::co_spawn(*io_, accept_loop(), asio::detached);
}

void MetricsEndpoint::close() {
    std::error_code ignored;
    if (listener_) listener_->close(ignored);
}

std::uint16_t MetricsEndpoint::port() const {
    if (!listener_) return 0;
    std::error_code ec;
    // Asking the socket gives the port actually bound, also when port 0 let the system choose.
    return listener_->local_endpoint(ec).port();
}

asio::awaitable<void> MetricsEndpoint::accept_loop() {
    for (;;) {
        std::error_code ec;
        tcp::socket socket =
            co_await listener_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !listener_->is_open()) co_return;
        // Other accept errors concern one attempt, so the loop goes on listening.
        if (ec) continue;
        asio::co_spawn(*io_, answer(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> MetricsEndpoint::answer(tcp::socket socket) {
    auto conn = std::make_shared<DeadlineSocket>(std::move(socket));
    // Armed once, so the five seconds cover the read and the write together.
    conn->arm(LoopClock::now() + kDeadline);
    std::string request;
    std::error_code ec;
    // Reading stops with an error when 4096 bytes hold no blank line, and the connection then ends
    // unanswered.
    co_await asio::async_read_until(conn->socket, asio::dynamic_buffer(request, kMaxRequest),
                                    "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    int status = 200;
    std::string type = "text/plain", body;
    // The space after the path makes the match exact: "/metricsx" and "/metrics?a=1" both get 404.
    if (request.starts_with("GET /metrics ") || request.starts_with("GET / ")) {
        body = answers_.metrics();
        type = "text/plain; version=0.0.4";
    } else if (request.starts_with("GET /healthz ")) {
        body = "alive\n";
    } else if (request.starts_with("GET /ready ")) {
        // The store is asked only while the server is accepting connections.
        const bool accepting = answers_.accepting(), ready = accepting && answers_.store_up();
        if (!ready) status = 503;
        body = ready        ? "ready\n"
               : !accepting ? "not accepting connections\n"
                            : "the store does not answer\n";
    } else {
        status = 404;
        body = "not found\n";
    }
    const std::string answer =
        response_head(status, type, static_cast<long long>(body.size()), std::nullopt) + body;
    // The text must outlive the suspended write; as a local it stays in the coroutine's frame.
    co_await asio::async_write(conn->socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->timer.cancel();
}

}  // namespace vtapa

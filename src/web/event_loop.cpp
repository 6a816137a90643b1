// SPDX-License-Identifier: Apache-2.0
#include "web/event_loop.h"

#include <cerrno>
#include <system_error>

#include "base/listener.h"

namespace vtapa {

using asio::ip::tcp;

EventLoops::EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

EventLoops::~EventLoops() {
    stop();
}

bool EventLoops::listen(const std::string& address, std::uint16_t port, std::string& error) {
    const bool shared = loops_.size() > 1;
    if (shared) {
        asio::io_context probe_io{1};
        tcp::acceptor probe(probe_io);
        if (!listen_on(probe, address, port, false, error)) return false;
    }
    for (auto& loop : loops_) {
        loop->listeners.push_back(std::make_unique<tcp::acceptor>(loop->io));
        if (!listen_on(*loop->listeners.back(), address, port, shared, error)) return false;
    }
    return true;
}

bool EventLoops::run(const std::function<void(unsigned)>& on_thread) {
    try {
        for (unsigned i = 0; i < loops_.size(); ++i)
            loops_[i]->thread = std::thread([l = loops_[i].get(), i, on_thread] {
                if (on_thread) on_thread(i);
                l->io.run();
            });
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

void EventLoops::stop() {
    for (auto& loop : loops_) loop->io.stop();
    join();
}

void EventLoops::join() {
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

bool listen_on(tcp::acceptor& a, const std::string& address, std::uint16_t port, bool shared,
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
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return !ec;
}

void DeadlineSocket::arm(LoopClock::time_point at) {
    timer.expires_at(at);  // a wait set before ends now, aborted
    timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->timed_out = true;
        std::error_code ignored;
        self->socket.close(ignored);
    });
}

}  // namespace vtapa

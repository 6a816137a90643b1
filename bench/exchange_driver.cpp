// SPDX-License-Identifier: Apache-2.0
#include "exchange_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/messages.h"

namespace vtapa::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that has not finished by then counts as failed and makes way for a new one.
constexpr auto kExchangeLimit = std::chrono::seconds(10);
// How often the slots are checked against that limit when nothing happens.
constexpr int kSweepMs = 100;

struct Slot {
    int number = 0;
    long started = 0;  // exchanges begun in this slot
    UniqueFd fd;
    Exchange exchange;
    bool connecting = false;
    Bytes out;  // the framed message being sent
    std::size_t sent = 0;
    Bytes in;  // what has come of the reply so far
    // The exchange's result once its last reply came: the site closes first, as it does for
    // its clients, so that the old connection's four addresses are not taken again too soon.
    std::optional<bool> result;
    Clock::time_point since;
};

class Driver {
  public:
    Driver(const DriverLoad& load, std::atomic<long>& done, std::atomic<long>& failed)
        : load_(load), done_(done), failed_(failed), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        slots_.resize(std::size_t(load.in_flight));
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].number = load.first_slot + int(i);
            begin(i);
        }
    }

    void run(const std::atomic<bool>& going) {
        std::vector<epoll_event> events(slots_.size());
        auto last_sweep = Clock::now();
        while (going) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), int(events.size()), kSweepMs);
            for (int e = 0; e < n; ++e)
                on_ready(events[std::size_t(e)].data.u32, events[std::size_t(e)].events);
            if (Clock::now() - last_sweep >= std::chrono::milliseconds(kSweepMs)) {
                last_sweep = Clock::now();
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (last_sweep - slots_[i].since > kExchangeLimit) end(i, false);
            }
        }
    }

  private:
    // A new exchange in slot i, on a new connection.
    void begin(std::size_t i) {
        Slot& s = slots_[i];
        s.fd.reset();
        s.in.clear();
        s.result.reset();
        s.since = Clock::now();
        s.exchange = load_.start(s.number);
        const ExchangeStep first = s.exchange(nullptr);
        if (first.kind != ExchangeStep::Kind::kSend || !connect(s)) {
            s.fd.reset();
            ++failed_;
            // Tried again at the next sweep, so a site that refuses every connection does not
            // make the thread spin.
            s.since = Clock::now() - kExchangeLimit;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u32 = std::uint32_t(i);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &ev);
        queue(i, first.message);
    }

    bool connect(Slot& s) {
        s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!s.fd) return false;
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(load_.port);
        const std::string source = load_.source(s.number, s.started++);
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::inet_pton(AF_INET, load_.site.c_str(), &to.sin_addr) != 1 ||
            ::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return false;
        const int r = ::connect(s.fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        s.connecting = r != 0;
        return r == 0 || errno == EINPROGRESS;
    }

    void queue(std::size_t i, const Bytes& message) {
        Slot& s = slots_[i];
        s.out = framed(message);
        s.sent = 0;
        if (!s.connecting) send_rest(i);
    }

    void send_rest(std::size_t i) {
        Slot& s = slots_[i];
        while (s.sent < s.out.size()) {
            const ssize_t n =
                ::send(s.fd.get(), s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
            if (n > 0) {
                s.sent += std::size_t(n);
            } else {
                if (n < 0 && errno == EAGAIN) return;  // EPOLLOUT comes when there is room
                return end(i, false);
            }
        }
    }

    void on_ready(std::uint32_t i, std::uint32_t events) {
        if (i >= slots_.size() || !slots_[i].fd) return;
        Slot& s = slots_[i];
        if (s.connecting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(s.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) return end(i, false);
            s.connecting = false;
        }
        if (s.sent < s.out.size()) send_rest(i);
        if (s.fd && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) receive(i);
    }

    // Takes what has come (edge-triggered: all of it), and answers a whole frame.
    void receive(std::size_t i) {
        Slot& s = slots_[i];
        bool closed = false;
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(s.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                s.in.insert(s.in.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) break;
            closed = true;  // the peer's end, or an error
            break;
        }
        if (s.result) {
            if (closed || !s.in.empty()) end(i, *s.result && s.in.empty());
            return;
        }
        if (s.in.size() >= kFramePrefixSize) {
            const std::optional<std::uint32_t> total = frame_total(s.in);
            if (!total || *total < kFramePrefixSize) return end(i, false);
            if (s.in.size() >= *total) {
                const Bytes reply(s.in.begin() + kFramePrefixSize, s.in.begin() + *total);
                s.in.erase(s.in.begin(), s.in.begin() + *total);
                const ExchangeStep next = s.exchange(&reply);
                if (next.kind != ExchangeStep::Kind::kSend) {
                    s.result = next.kind == ExchangeStep::Kind::kSucceeded;
                    if (closed || !s.in.empty()) end(i, *s.result && s.in.empty());
                    return;
                }
                if (closed) return end(i, false);
                return queue(i, next.message);
            }
        }
        if (closed) end(i, false);
    }

    void end(std::size_t i, bool succeeded) {
        if (slots_[i].fd) ++(succeeded ? done_ : failed_);
        begin(i);
    }

    const DriverLoad& load_;
    std::atomic<long>& done_;
    std::atomic<long>& failed_;
    UniqueFd epoll_;
    std::vector<Slot> slots_;
};

}  // namespace

void drive_exchanges(const DriverLoad& load, const std::atomic<bool>& going,
                     std::atomic<long>& done, std::atomic<long>& failed) {
    Driver driver(load, done, failed);
    driver.run(going);
}

}  // namespace vtapa::bench

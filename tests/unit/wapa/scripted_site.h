// SPDX-License-Identifier: Apache-2.0
// A scripted site server for the tests of the two exchanges: it plays the server's side of
// one connection over loopback, in the test's network namespace.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "authentication_fixture.h"
#include "listening_socket.h"

namespace vtapa::test {

// One accepted connection of the scripted site.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    // The body of the next frame; nullopt when the client closed or went quiet for 5 s.
    std::optional<Bytes> read_frame() {
        std::uint8_t prefix[kFramePrefixSize];
        if (!read_exact(prefix, sizeof prefix)) return std::nullopt;
        const std::optional<std::uint32_t> total = frame_total(prefix);
        if (!total || *total < 8 || *total > 1 << 20) return std::nullopt;
        Bytes body(*total - 8);
        if (!read_exact(body.data(), body.size())) return std::nullopt;
        return body;
    }
    void send_frame(std::span<const std::uint8_t> body) { send_raw(framed(body)); }
    void send_raw(std::span<const std::uint8_t> data) {
        ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    }
    // Waits for the client to close its end (it shuts its sending side after the last
    // reply); false when it sends something else first.
    bool client_closes() {
        std::uint8_t b;
        return !read_exact(&b, 1);
    }

  private:
    bool read_exact(std::uint8_t* at, std::size_t n) {
        while (n > 0) {
            ::pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            const ssize_t got = ::recv(fd_.get(), at, n, 0);
            if (got <= 0) return false;
            at += got;
            n -= std::size_t(got);
        }
        return true;
    }
    UniqueFd fd_;
};

// Listens on address:port from construction on and plays script on the one connection it
// accepts, then closes it. It stops waiting for a connection when it is asked whether it had
// one (the client's call has returned by then) or goes.
class ScriptedSite {
  public:
    ScriptedSite(const char* address, std::uint16_t port, std::function<void(Peer&)> script)
        : listener_(listen_on(address, port, 4)) {
        EXPECT_GE(listener_.get(), 0) << address << ":" << port;
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        stop_read_ = UniqueFd(fds[0]);
        stop_write_ = UniqueFd(fds[1]);
        thread_ = std::thread([this, script = std::move(script)] {
            ::pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(p, 2, 20000) < 1 || !(p[0].revents & POLLIN)) return;
            Peer peer(::accept(listener_.get(), nullptr, nullptr));
            accepted_ = true;
            script(peer);
        });
    }
    ~ScriptedSite() { accepted(); }
    ScriptedSite(const ScriptedSite&) = delete;
    ScriptedSite& operator=(const ScriptedSite&) = delete;

    // True when the client connected (and the script ran).
    bool accepted() {
        if (thread_.joinable()) {
            const char b = 1;
            (void)!::write(stop_write_.get(), &b, 1);
            thread_.join();
        }
        return accepted_;
    }

  private:
    UniqueFd listener_, stop_read_, stop_write_;
    bool accepted_ = false;
    std::thread thread_;
};

inline bool in_network_namespace() {
    return std::getenv("VTAPA_IN_NETNS") != nullptr;
}

// Names the namespace's own /etc/hosts gives the scripted site (outside one: nothing).
inline void add_test_hosts(std::string_view line) {
    if (!in_network_namespace()) return;
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << line << "\n";
}

}  // namespace vtapa::test

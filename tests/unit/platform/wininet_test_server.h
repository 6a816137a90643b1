// SPDX-License-Identifier: Apache-2.0
// A small HTTP server for tests, bound to a loopback address inside the test's network
// namespace: every connection gets the answer the test chose for its request, sent as raw
// bytes, so malformed, short, stalled and silent answers can be played.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "listening_socket.h"

namespace vtapa::test {

struct CannedReply {
    CannedReply(std::string b = {}, bool s = false, std::string later = {})
        : bytes(std::move(b)), stall(s), after_pause(std::move(later)) {}
    std::string bytes;        // sent as they stand
    bool stall = false;       // then keep the connection open, silent, until the server stops
    std::string after_pause;  // sent a fifth of a second after bytes
};

class CannedServer {
  public:
    using Handler = std::function<CannedReply(const std::string& request)>;

    CannedServer(const char* address, std::uint16_t port, Handler handler)
        : handler_(std::move(handler)) {
        fd_ = listen_on(address, port, 16);
        if (fd_ < 0)
            throw std::runtime_error("test server: cannot listen on " + std::string(address));
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // A server that answers every request the same way.
    CannedServer(const char* address, std::uint16_t port, CannedReply reply)
        : CannedServer(address, port, [reply](const std::string&) { return reply; }) {}

    ~CannedServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    // The request heads received so far (request line and headers).
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The first byte of every connection: tells a TLS hello (0x16) from plain HTTP.
    std::vector<unsigned char> first_bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_bytes_;
    }

  private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lock(mutex_);
            if (c < 0 || stop_) {
                if (c >= 0) ::close(c);
                return;
            }
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string request;
        char buf[4096];
        bool first = true;
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) break;
                continue;
            }
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (first) {
                std::lock_guard<std::mutex> lock(mutex_);
                first_bytes_.push_back(static_cast<unsigned char>(buf[0]));
                first = false;
            }
            request.append(buf, static_cast<std::size_t>(n));
            if (request.size() > 65536) break;
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request.substr(0, request.find("\r\n\r\n") + 2));
            }
            CannedReply reply = handler_(request);
            std::size_t done = 0;
            while (done < reply.bytes.size()) {
                ssize_t n =
                    ::send(c, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (!reply.after_pause.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::send(c, reply.after_pause.data(), reply.after_pause.size(), MSG_NOSIGNAL);
            }
            if (reply.stall) {
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_.wait(lock, [this] { return stop_; });
            }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    Handler handler_;
    int fd_ = -1;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    std::vector<unsigned char> first_bytes_;
};

// "HTTP/1.1 <status>" with the given header lines and body, a Content-Length added unless
// content_length is empty ("" = leave it out, "auto" = the body's length).
inline std::string http_reply(const std::string& status, const std::vector<std::string>& headers,
                              const std::string& body, const std::string& content_length = "auto") {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (content_length == "auto")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    else if (!content_length.empty())
        out += "Content-Length: " + content_length + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + body;
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// What the page-check tests share: a tiny web server with a fixed clock, the test host
// names in the namespace's hosts file, and the two P2G files of a test user's data folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/message_mask.h"
#include "listening_socket.h"
#include "p2g/check_table.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"

namespace vtapa::test {

// Serves GET requests one connection at a time on address:80. Every answer carries the
// given Date header (none when it is empty); paths the handler does not know get a 404.
class FixedDateServer {
  public:
    using Handler = std::function<std::optional<std::string>(const std::string& path)>;

    FixedDateServer(const char* address, std::string date, Handler handler)
        : date_(std::move(date)), handler_(std::move(handler)) {
        fd_ = listen_on(address, 80, 8);
        if (fd_ < 0) throw std::runtime_error(std::string("cannot listen on ") + address + ":80");
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~FixedDateServer() { stop(); }

    // Closes the listening socket: later requests are refused.
    void stop() {
        if (!thread_.joinable()) return;
        if (::write(wake_[1], "x", 1) < 0) return;
        thread_.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> hold(lock_);
        return paths_;
    }

  private:
    void run() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
        }
    }

    void serve(int c) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // "GET /path HTTP/1.1"
        std::size_t sp1 = request.find(' ');
        std::size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard<std::mutex> hold(lock_);
                paths_.push_back(path);
            }
            std::optional<std::string> body = handler_(path);
            std::string reply = body ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
            if (!date_.empty()) reply += "Date: " + date_ + "\r\n";
            std::string content = body ? *body : "not here\n";
            reply +=
                "Content-Type: text/plain\r\nContent-Length: " + std::to_string(content.size()) +
                "\r\nConnection: close\r\n\r\n" + content;
            std::size_t done = 0;
            while (done < reply.size()) {
                ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    std::string date_;
    Handler handler_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> paths_;
};

// Appends "address name" lines to the namespace's own hosts file.
inline void add_hosts(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    for (const auto& [address, name] : lines) hosts << address << ' ' << name << '\n';
    if (!hosts) throw std::runtime_error("cannot append to /etc/hosts");
}

// One record of the P2G site list: identifier, information (one token) and site URLs, with
// the address range "range mask" (default: all of 127.0.0.0/8).
struct SiteListRecord {
    std::string id;
    std::string info;
    std::vector<std::string> urls;
    std::string range = "127.0.0.0 255.0.0.0";
};

// Writes "sudatp2g.ktd" in masked form.
inline void write_site_list(const IsolatedUser& user, const std::vector<SiteListRecord>& records) {
    std::string text;
    for (const auto& r : records) {
        text += r.id + " - " + r.info + " 1 " + r.range + " " + std::to_string(r.urls.size());
        for (const auto& u : r.urls) text += " " + u;
        text += "\n";
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    message_mask(bytes, default_message_mask());
    write_all(user.data_file("sudatp2g.ktd"), bytes);
}

// Writes "sudatp2gb.ktd" from a plain table, encrypted under the built-in data-file key.
inline void write_check_table_plain(const IsolatedUser& user,
                                    const std::vector<std::uint8_t>& plain) {
    auto file = encrypt_check_table(plain, default_data_file_key());
    if (!file) throw std::runtime_error("cannot encrypt the check table");
    write_all(user.data_file(kCheckTableFile), *file);
}

inline void write_check_table(const IsolatedUser& user,
                              const std::vector<CheckEntryText>& entries) {
    write_check_table_plain(user, *build_check_table(entries));
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// `vtapa browser-host` run beside a test as a browser runs it: requests framed on its
// standard input, replies read from its standard output, its log in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_exit.h"
#include "test_support.h"

namespace vtapa::test {

class HostProcess {
  public:
    // Starts program with args (the program's path first); standard error goes to log.
    HostProcess(std::vector<std::string> args, const std::string& log) : log_(log) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0) ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HostProcess() {
        close_input();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Bytes as they stand, and one message framed.
    bool send_raw(std::string_view bytes) {
        ::signal(SIGPIPE, SIG_IGN);
        while (!bytes.empty()) {
            const ssize_t n = ::write(to_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }
    static std::string frame(std::string_view body) {
        const std::uint32_t n = std::uint32_t(body.size());
        std::string f(4, '\0');
        std::memcpy(f.data(), &n, 4);
        return f + std::string(body);
    }
    bool send(const nlohmann::json& request) { return send_raw(frame(request.dump())); }

    // The next reply; nothing when the output ended or none came within timeout (which
    // only keeps a broken host from hanging the test).
    std::optional<nlohmann::json> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string length;
        if (!read_exactly(4, length, timeout)) return std::nullopt;
        std::uint32_t n = 0;
        std::memcpy(&n, length.data(), 4);
        std::string body;
        if (!read_exactly(n, body, timeout)) return std::nullopt;
        nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }
    // One request and its reply (no other request may be in flight).
    nlohmann::json ask(const nlohmann::json& request) {
        send(request);
        return receive().value_or(nlohmann::json());
    }

    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // True when the output ended with nothing more on it.
    bool output_ended(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string rest;
        return !read_exactly(1, rest, timeout) && eof_;
    }
    // The exit status, once the host has ended (-1 when it did not exit normally).
    int wait_exit() { return wait_exit_status(pid_); }
    std::string log_text() const {
        const std::vector<std::uint8_t> bytes = read_all(log_);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    bool read_exactly(std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
        out.resize(n);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
            const ssize_t r = ::read(from_, out.data() + got, n - got);
            if (r <= 0) {
                eof_ = r == 0;
                return false;
            }
            got += std::size_t(r);
        }
        return true;
    }

    std::string log_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool eof_ = false;
};

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// Work that must not hang, run in a child process that a watchdog kills when it has not
// ended after a generous limit. The limit only tells a hang from a slow machine: a test that
// uses it asserts what the work gave, never how long it took.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vtapa::test {

inline constexpr std::chrono::seconds kHangLimit{30};

// What work (at most a few KiB of text) gave in a child process; nullopt when the child was
// still running after limit and was killed, or died.
inline std::optional<std::string> run_in_child(const std::function<std::string()>& work,
                                               std::chrono::seconds limit = kHangLimit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const std::string said = work();
        const bool whole =
            ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(whole ? 0 : 1);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool hung = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return said;
}

}  // namespace vtapa::test

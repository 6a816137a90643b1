// SPDX-License-Identifier: Apache-2.0
// The vtapa tool as a server a test runs beside itself: its standard error goes to a log
// file, it is up once its banner shows there, and it is stopped with SIGTERM when it goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_exit.h"

namespace vtapa::test {

// Options of `vtapa site serve` for tests whose clients all come from one address, as a
// whole office behind one address would, and register at a pace no real site sees: the
// per-source rates and the registration rate set out of their way.
inline std::vector<std::string> one_address_limits() {
    std::vector<std::string> out;
    for (const char* key : {"connection-rate-per-source", "connection-burst-per-source",
                            "registration-rate-per-source", "registration-burst-per-source",
                            "registration-rate", "registration-burst"}) {
        out.push_back(std::string("--") + key);
        out.push_back("100000");
    }
    return out;
}

class ToolProcess {
  public:
    ToolProcess() = default;
    ~ToolProcess() { stop(); }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts args (the program's path first) with its standard error in the file log.
    void start(std::vector<std::string> args, const std::string& log) {
        log_ = log;
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* f = std::fopen(log_.c_str(), "w");
            if (f) ::dup2(::fileno(f), 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // True once text shows in the log, looking every 10 ms at most tries times; false when
    // the process ended first or the text never came.
    bool wait_for_log(std::string_view text, int tries) {
        for (int i = 0; i < tries && pid_ > 0; ++i) {
            if (log_text().find(text) != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sends sig; with SIGKILL also waits for the end, as stop() does.
    void signal(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        if (sig == SIGKILL) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // The exit status once it ended (waiting for it), -1 when it was killed by a signal.
    int wait_exit() { return wait_exit_status(pid_); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// How the server commands run: in the foreground until SIGTERM or SIGINT, the banner on
// standard error once bound, "stopped" once every connection has ended.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

#include "command.h"

namespace vtapa::tool {

// Takes SIGTERM, SIGINT and SIGHUP from the process's default handling, for this thread
// alone to wait for with sigwait; threads started later inherit the blocked mask. Also
// ignores SIGPIPE, so a peer that goes away cannot kill the server.
class StopSignals {
  public:
    StopSignals();
    // Blocks until one of the signals arrives; gives its number.
    int wait();

  private:
    sigset_t set_;
};

// Starts server with options, prints its banner, and stops it on a stop signal. The exit
// status: kOk once stopped, kFailed (with the error printed) when it cannot start.
template <class Server, class Options>
int serve_until_signal(const char* name, Server& server, const Options& options,
                       std::string (Server::*banner)() const) {
    // Before the server's threads exist, so that none of them takes the signal.
    StopSignals signals;
    std::string error;
    if (!server.start(options, error)) return failure(name, error);
    std::fprintf(stderr, "%s\n", (server.*banner)().c_str());
    while (signals.wait() == SIGHUP) {
    }
    server.stop();
    std::fprintf(stderr, "stopped\n");
    return kOk;
}

}  // namespace vtapa::tool

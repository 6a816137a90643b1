// SPDX-License-Identifier: Apache-2.0
#include "serve_until_signal.h"

#include <pthread.h>

#include <csignal>

namespace vtapa::tool {

// Blocked signals stay pending until wait() collects them with sigwait, so this object must be
// built before the server starts its threads.
StopSignals::StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::wait() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
}

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// The host's streams on POSIX systems.
#include "host_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vtapa::tool {

HostStreams::HostStreams() {
    requests_ = STDIN_FILENO;
    const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (replies < 0) return;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(replies);
        return;
    }
    // Writing to a pipe the browser closed must not end the host.
    ::signal(SIGPIPE, SIG_IGN);
    replies_ = replies;
}

HostStreams::~HostStreams() {
    if (replies_ >= 0) ::close(replies_);
}

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// The end of a child process the tests started.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

namespace vtapa::test {

// Waits for the child to end and forgets it (pid becomes -1); its exit status, or -1 when it
// did not exit normally or there was no child.
inline int wait_exit_status(pid_t& pid) {
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// The vtapa tool (or any command line) run from a test: its exit status and everything it
// printed.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

namespace vtapa::test {

struct ToolRun {
    int status;       // the exit status; -1 when it did not exit normally or did not start
    std::string out;  // standard output and standard error together
};

// Runs a shell command line; its standard output (add 2>&1 for its errors too).
inline ToolRun run_command(const std::string& command) {
    ToolRun run{-1, ""};
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    const int status = ::pclose(p);
#ifdef _WIN32
    run.status = status;  // the command's own exit code
#else
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
}

// Runs the tool with arguments that need no quoting (test paths and fixed words).
inline ToolRun run_tool(const std::string& args) {
    return run_command(std::string(VTAPA_TOOL_FILE) + " " + args + " 2>&1");
}

}  // namespace vtapa::test

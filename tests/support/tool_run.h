// SPDX-License-Identifier: Apache-2.0
// The vtapa tool (or any command line) run from a test: its exit status and everything it
// printed.
#pragma once

#include <sys/wait.h>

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
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs the tool with arguments that need no quoting (test paths and fixed words).
inline ToolRun run_tool(const std::string& args) {
    return run_command(std::string(VTAPA_TOOL_FILE) + " " + args + " 2>&1");
}

}  // namespace vtapa::test

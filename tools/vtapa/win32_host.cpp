// SPDX-License-Identifier: Apache-2.0
// What vtapa.exe does as a Windows host of the library: it starts WinSock before main, as a
// host must (the library uses WinSock and never starts it). The browser host is not part of
// vtapa.exe yet: a browser's launch is never recognised, and the host command says so.
#include <winsock2.h>

#include <cstdio>

#include "command.h"

namespace vtapa::tool {

namespace {

struct WinSock {
    WinSock() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinSock() {
        if (started) WSACleanup();
    }
    bool started = false;
};
const WinSock winsock;

}  // namespace

std::optional<std::vector<std::string>> browser_launch_args(int, char**) {
    return std::nullopt;
}

int run_browser_host_command(const std::vector<std::string>&) {
    std::fprintf(stderr, "vtapa: the browser host is not part of vtapa.exe for Windows\n");
    return kFailed;
}

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// What vtapa.exe does as a Windows host of the library: it starts WinSock before main, as a
// host must (the library uses WinSock and never starts it).
#include <winsock2.h>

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
}  // namespace vtapa::tool

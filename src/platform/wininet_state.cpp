// SPDX-License-Identifier: Apache-2.0
// The connection state: a machine with an interface up other than loopback is on a LAN.
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/wininet.h"

namespace win32 {

BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
    bool lan = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if ((a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK)) {
                lan = true;
                break;
            }
        }
        freeifaddrs(list);
    }
    if (flags) *flags = lan ? INTERNET_CONNECTION_LAN : 0;
    return lan ? TRUE : FALSE;
}

}  // namespace win32

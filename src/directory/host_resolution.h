// SPDX-License-Identifier: Apache-2.0
// How the host of a URL becomes an IPv4 address: through the name service, or, when the
// machine reaches the web through a proxy, through a site directory.
#pragma once

#include <cstdint>

#include "directory/server_directory.h"

namespace vtapa {

// 1 when a proxy is (or may be) in use: on a LAN connection, when the system's Internet
// settings enable a proxy or name an automatic configuration, or when the library's
// "flags_m" has bit 0 set. 0 offline or on a modem connection, whatever the registry holds.
int proxy_in_use();

// Which site directory answers for a host when a proxy is in use.
enum class ProxyDirectory {
    kServerDirectory,  // authentication and registration
    kP2gSiteList,      // the page check
};

struct HostAddress {
    std::uint32_t address = 0;                 // network byte order; 0 when none was found
    char address_text[kAddressTextSize] = {};  // dotted text, empty when none was found
    WalkMode mode = WalkMode::kName;  // kAddress: the host is itself a dotted address (and no
                                      // proxy is in use)
    bool via_proxy = false;           // the address came from the directory's proxy lookup
};

// Resolves host: with a proxy in use by name in the given directory (no name service);
// otherwise a dotted host stands for itself (WalkMode::kAddress, empty text), and any other name
// goes to gethostbyname, whose first address and its dotted text are kept.
HostAddress resolve_host(const char* host, ProxyDirectory directory);

}  // namespace vtapa

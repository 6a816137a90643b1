// SPDX-License-Identifier: Apache-2.0
// The server list's text on any bytes: a list that is read names two hosts within their
// limit and without separators, and prefixes that leave room for every remote name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vtapa::ServerList list;
    if (vtapa::parse_server_list_text({reinterpret_cast<const char*>(data), size}, &list) != 0)
        return 0;
    for (const auto& s : list.server)
        if (s.host.empty() || s.host.size() > vtapa::kMaxHostLength ||
            s.host.find_first_of(" \t\r\n") != std::string::npos || s.path_prefix.empty() ||
            s.path_prefix.size() > vtapa::kMaxPathPrefix || s.port != 80)
            __builtin_trap();
    return 0;
}

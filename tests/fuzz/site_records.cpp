// SPDX-License-Identifier: Apache-2.0
// The site-list text parser: any opened plain text either yields records that keep the
// loading rules, or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wapa/site_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vtapa::SiteList list;
    int result = vtapa::parse_site_list({reinterpret_cast<const char*>(data), size}, list);
    if ((result == 1) != !list.empty()) __builtin_trap();
    for (const auto& r : list) {
        if (r.site_id.size() < 38 || r.url.size() < 3 || r.client_id.empty() || r.secret.empty())
            __builtin_trap();
        for (const std::string* s : {&r.site_id, &r.url, &r.client_id, &r.secret})
            if (s->find('\n') != std::string::npos || s->find('\0') != std::string::npos)
                __builtin_trap();
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    vtapa::trim_line_end(text);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The five lookups' record walks over any decoded text: none reads outside the text, and a
// match gives tokens of it that fit the callers' buffers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/p2g_site_list.h"
#include "directory/server_directory.h"

namespace {

// An empty part passes wherever it points, because an empty view may carry a null or unrelated
// pointer that the range test would wrongly reject.
bool inside(std::string_view text, std::string_view part) {
    return part.empty() ||
           (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtapa;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The walks get text that ends before its first zero, as decoded text does. Without a zero,
    // find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    for (WalkMode mode : {WalkMode::kName, WalkMode::kAddress}) {
        for (bool with_info : {false, true}) {
            DirectoryRecord rec;
            // The sizes are compared with >= because a token as long as its buffer would leave no
            // room for a terminating zero: the longest one accepted has kSiteIdSize - 1
            // characters, and likewise for the other two fields.
            if (directory_walk(text, with_info, "h", mode, "10.0.0.1", rec) &&
                (!inside(text, rec.site_id) || !inside(text, rec.key_text) ||
                 !inside(text, rec.site_info) || rec.site_id.size() >= kSiteIdSize ||
                 rec.key_text.size() >= kKeyTextSize || rec.site_info.size() >= kSiteInfoSize))
                __builtin_trap();
        }
        DirectoryRecord rec;
        if (p2g_site_walk(text, "http://h/p", mode, "10.0.0.1", rec) &&
            (!inside(text, rec.site_id) || !inside(text, rec.site_info) ||
             rec.site_id.size() >= kSiteIdSize || rec.site_info.size() >= kSiteInfoSize))
            __builtin_trap();
    }
    // The proxy walks take a host name but no mode and no address to match, so only the two record
    // forms are varied.
    for (bool with_info : {false, true}) {
        ProxyAddress a;
        if (directory_proxy_walk(text, with_info, "h", a) &&
            (!inside(text, a.address_text) || a.address_text.size() >= kAddressTextSize))
            __builtin_trap();
    }
    ProxyAddress a;
    if (p2g_proxy_walk(text, "H", a) &&
        (!inside(text, a.address_text) || a.address_text.size() >= kAddressTextSize))
        __builtin_trap();
    return 0;
}

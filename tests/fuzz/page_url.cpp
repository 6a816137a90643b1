// SPDX-License-Identifier: Apache-2.0
// A page URL read as the browser reads it and rebuilt for the library: whatever the bytes,
// what is rebuilt is an http or https URL with a host, and holds no user information, query
// or fragment, so none of them can reach the library or the site's server; reading it again
// gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/url.h"
#include "page_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto page = vtapa::tool::read_page_url(raw);
    if (!page) return 0;
    const std::string_view url = page->url;
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    if (!web || page->host.empty() || vtapa::url_holds_user_info(url) ||
        url.find_first_of("?#") != url.npos)
        __builtin_trap();
    const auto again = vtapa::tool::read_page_url(url);
    if (!again || again->url != page->url || again->host != page->host || again->hidden_host)
        __builtin_trap();
    return 0;
}

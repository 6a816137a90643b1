// SPDX-License-Identifier: Apache-2.0
// A page URL taken apart: the first byte chooses the room of the output buffers (exactly
// that, for ASan), the rest up to a line break is the page and after it the listed site.
// Every piece fits its buffer and is a piece of the URL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "directory/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t n = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view page = rest.substr(0, rest.find('\n'));
    const std::string_view listed = page.size() < rest.size() ? rest.substr(page.size() + 1) : "";

    std::vector<char> host(n + 1, 'x'), prefix(n + 1, 'x'), path(n + 1, 'x');
    vtapa::url_host(page, host.data(), n);
    const std::size_t after = page.find("://");
    const std::string_view authority = after == page.npos ? page : page.substr(after + 3);
    const std::size_t host_length = strnlen(host.data(), n + 1);
    if (host_length > n ||
        authority.substr(0, host_length) != std::string_view(host.data(), host_length))
        __builtin_trap();

    const std::size_t cut = vtapa::url_site_prefix(page, prefix.data(), n);
    if (cut > n || prefix[cut] != '\0' ||
        page.substr(0, cut) != std::string_view(prefix.data(), cut))
        __builtin_trap();

    vtapa::url_path(page, path.data(), n + 1);
    if (n > 0 && !page.empty() && strnlen(path.data(), n + 1) > n) __builtin_trap();

    const int within = vtapa::url_within_site(page, listed);
    // The char* forms read up to the first NUL: the same as the views of those texts.
    const std::string page_text(page), listed_text(listed);
    if (within != vtapa::url_within_site(page_text.c_str(), listed_text.c_str()) &&
        page.find('\0') == page.npos && listed.find('\0') == listed.npos)
        __builtin_trap();
    if (!page.empty() && page.find('\0') == page.npos && vtapa::url_within_site(page, page) != 1)
        __builtin_trap();
    return 0;
}

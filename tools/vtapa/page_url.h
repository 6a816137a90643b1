// SPDX-License-Identifier: Apache-2.0
// A page's URL read the way the browser reads it, and rebuilt from its parts for the library:
//
//   scheme "://" host [":" port] path
//
// scheme and host in lower case, one trailing dot of the host removed, an IDN host in its
// ASCII (punycode) form, an IPv4 address in any of its notations as a dotted quad, the port
// only when it is not the scheme's default, the path with its dot segments resolved. User
// information, the query and the fragment are dropped: they never reach the library or the
// site's server. A backslash counts as a slash, as browsers count it in http and https URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtapa::tool {

struct PageUrl {
    std::string url;           // as rebuilt
    std::string host;          // the host the browser goes to
    bool hidden_host = false;  // the authority held user information before the host
};

// Nothing for a text that is not an http or https URL with a host.
std::optional<PageUrl> read_page_url(std::string_view raw);

}  // namespace vtapa::tool

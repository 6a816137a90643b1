// SPDX-License-Identifier: Apache-2.0
// The P2G site list "sudatp2g.ktd": the sites whose pages the page check applies to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/server_directory.h"

namespace vtapa {

// The record walk of the site lookup over a decoded text. By name: a record whose ranges
// cover address_text matches when one of its site URLs contains url (URL within site);
// when none does, later records are tried. By address: a range that covers url read as a
// dotted address matches alone. 1 with match filled (key_text is token 2), else 0.
int p2g_site_walk(std::string_view text, const char* url, WalkMode mode, const char* address_text,
                  DirectoryRecord& match);

// The record walk of the proxy lookup: the first record with a site URL whose host equals
// host (in any ASCII letter case) gives the address of its first range.
int p2g_proxy_walk(std::string_view text, const char* host, ProxyAddress& match);

// The site lookup in the data folder's list. site_id (1024 bytes) and site_info (4096)
// receive tokens 1 and 3 on a match and are untouched otherwise. 1 on a match, else 0.
int p2g_site_lookup(const char* url, WalkMode mode, char* site_id, char* site_info,
                    const char* address_text);

// The address of a listed host when a proxy is in use: address (network byte order) and,
// when text is not null, its dotted text (size bytes, 32 from the callers). 1 on a match.
int p2g_proxy_lookup(const char* host, std::uint32_t* address, char* text, std::size_t size);

}  // namespace vtapa

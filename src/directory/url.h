// SPDX-License-Identifier: Apache-2.0
// Taking a page's URL apart: its host, its site prefix (scheme and host), its path, and
// whether it lies inside a listed site. Plain text work: no allocation, no state.
//
// The char* forms take NUL-terminated texts and read a null URL as empty; the string_view
// forms take the URL's characters as they stand.
#pragma once

#include <cstddef>
#include <string_view>

namespace vtapa {

// The host: the text after the first "://" (or the whole URL) cut at its first "/" or ":".
// Up to n characters are copied, never more than the URL's length; a NUL may be stored at
// index n, so out holds n + 1 bytes. Letter case is kept; user information before the host
// stays in it. http://h.example:8080/a gives h.example; about:blank gives about.
void url_host(std::string_view url, char* out, std::size_t n);
void url_host(const char* url, char* out, std::size_t n);

// True when the URL's authority (the text after the first "://", or the whole URL, up to the
// first "/", "\\", "?" or "#") holds user information: "user@host" or "user:password@host".
// Such a URL names no host to authenticate: the text before the "@" is only a name the page
// chose to show, and the browser goes to the host after it.
bool url_holds_user_info(std::string_view url);

// Scheme, "://" and host, without port or path, from the first n characters of the URL
// (out holds n + 1 bytes): HTTP://H.Example:8080/a/b gives HTTP://H.Example. Gives the
// length of the prefix; callers have no need of it.
std::size_t url_site_prefix(std::string_view url, char* out, std::size_t n);
std::size_t url_site_prefix(const char* url, char* out, std::size_t n);

// The path without its leading "/", query and fragment included, trailing blanks and one
// trailing "/" removed; out holds size bytes. A text without "://" (or ending right after
// it) is copied whole, untrimmed. Nothing is written for an empty URL, a null out or a size
// of 1 or less. http://h/Dir/Sub/ gives Dir/Sub; http://h/ and http://h give "".
void url_path(std::string_view url, char* out, std::size_t size);
void url_path(const char* url, char* out, std::size_t size);

// 1 when the page lies inside the listed site: same site prefix without regard to ASCII
// case (the scheme counts, the port does not), and the listed path is a case-insensitive
// text prefix of the page's path (an empty one takes every page). 0 otherwise, and for an
// empty text.
int url_within_site(std::string_view page, std::string_view listed);
int url_within_site(const char* page, const char* listed);

// Replaces trailing blanks, tabs, CRs and LFs by NUL.
void trim_trailing_blanks(char* text);

}  // namespace vtapa

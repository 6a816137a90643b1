// SPDX-License-Identifier: Apache-2.0
#include "directory/url.h"

#include <algorithm>
#include <cstring>

#include "base/ascii_text.h"

namespace vtapa {
namespace {

// The limits URL within site takes the two URLs apart with.
constexpr std::size_t kPrefixLimit = 2047;
// Counts the NUL, unlike kPrefixLimit: url_path takes the whole buffer size, while url_site_prefix
// takes the text limit and may write one byte past it.
constexpr std::size_t kPathSize = 2048;

// Lets the pointer overloads treat null as an empty URL.
std::string_view view_of(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

void url_host(std::string_view url, char* out, std::size_t n) {
    if (!out) return;
    const std::size_t limit = std::min(n, url.size());
    std::size_t sep = url.find("://");
    std::string_view text = sep == std::string_view::npos ? url : url.substr(sep + 3);
    const std::size_t copied = std::min(text.size(), limit);
    if (copied > 0) std::memcpy(out, text.data(), copied);
    std::memset(out + copied, 0, limit - copied);
    if (text.size() >= limit) out[limit] = '\0';
    for (std::size_t i = 0; i < copied; ++i) {
        if (out[i] == '/' || out[i] == ':') {
            out[i] = '\0';
            break;
        }
    }
}

void url_host(const char* url, char* out, std::size_t n) {
    url_host(view_of(url), out, n);
}

bool url_holds_user_info(std::string_view url) {
    const std::size_t sep = url.find("://");
    std::string_view authority = sep == std::string_view::npos ? url : url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/\\?#"));
    return authority.find('@') != std::string_view::npos;
}

std::size_t url_site_prefix(std::string_view url, char* out, std::size_t n) {
    if (!out) return 0;
    const std::size_t copied = std::min(n, url.size());
    if (copied > 0) std::memcpy(out, url.data(), copied);
    out[copied] = '\0';
    std::string_view text(out, strnlen(out, copied));
    std::size_t sep = text.find("://");
    std::size_t cut = text.find_first_of("/:", sep == std::string_view::npos ? 0 : sep + 3);
    if (cut == std::string_view::npos) return text.size();
    out[cut] = '\0';
    return cut;
}

std::size_t url_site_prefix(const char* url, char* out, std::size_t n) {
    return url_site_prefix(view_of(url), out, n);
}

void url_path(std::string_view url, char* out, std::size_t size) {
    // out stays as it was on this return, so a caller that reads it afterwards must have set it
    // first.
    if (url.empty() || size <= 1 || !out) return;
    std::size_t sep = url.find("://");
    // With no scheme, or nothing behind it, the whole text counts as the path and is not trimmed.
    if (sep == std::string_view::npos || sep + 3 >= url.size()) {
        std::size_t n = std::min(url.size(), size - 1);
        std::memcpy(out, url.data(), n);
        out[n] = '\0';
        return;
    }
    std::size_t slash = url.find('/', sep + 3);
    if (slash == std::string_view::npos || slash + 1 >= url.size()) {
        out[0] = '\0';
        return;
    }
    std::string_view rest = url.substr(slash + 1);
    std::size_t n = std::min(rest.size(), size - 1);
    std::memcpy(out, rest.data(), n);
    out[n] = '\0';
    // Blanks go first so that a slash before them becomes the last character: "a/b/ " ends as
    // "a/b". Only one slash is removed.
    trim_trailing_blanks(out);
    std::size_t len = std::strlen(out);
    if (len > 0 && out[len - 1] == '/') out[len - 1] = '\0';
}

void url_path(const char* url, char* out, std::size_t size) {
    url_path(view_of(url), out, size);
}

int url_within_site(std::string_view page, std::string_view listed) {
    if (page.empty() || listed.empty()) return 0;
    char page_prefix[kPrefixLimit + 1] = {};
    char listed_prefix[kPrefixLimit + 1] = {};
    char page_path[kPathSize] = {};
    char listed_path[kPathSize] = {};
    url_site_prefix(page, page_prefix, kPrefixLimit);
    url_site_prefix(listed, listed_prefix, kPrefixLimit);
    url_path(page, page_path, kPathSize);
    url_path(listed, listed_path, kPathSize);
    if (!ascii_iequal(page_prefix, listed_prefix)) return 0;
    // A plain text prefix: the listed http://h/ab also takes http://h/abc/x.
    return ascii_starts_with(page_path, listed_path) ? 1 : 0;
}

int url_within_site(const char* page, const char* listed) {
    return url_within_site(view_of(page), view_of(listed));
}

void trim_trailing_blanks(char* text) {
    if (!text) return;
    std::size_t n = std::strlen(text);
    while (n > 0 && is_blank(text[n - 1])) text[--n] = '\0';
}

}  // namespace vtapa

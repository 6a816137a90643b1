// SPDX-License-Identifier: Apache-2.0
#include "page_url.h"

#include <curl/curl.h>

#include <memory>

#include "base/ascii_text.h"

namespace vtapa::tool {
namespace {

struct UrlHandleFree {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct PartFree {
    void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartFree>;

// One part of the parsed URL; nothing when the URL has none.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode got = curl_url_get(h, which, &text, flags);
    Part owned(text);  // some failures still hand back a text
    if (got != CURLUE_OK || !owned) return std::nullopt;
    return std::string(owned.get());
}

// Browsers read a backslash as a slash in http and https URLs, and send a blank as %20.
std::string as_browsers_read_it(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (char c : raw) {
        if (c == '\\')
            text += '/';
        else if (c == ' ')
            text += "%20";
        else
            text += c;
    }
    return text;
}

// What a browser takes for a host once its percent escapes are decoded: an IPv6 literal, or
// ASCII without the code points a domain may not hold ("%" among them, so the host cannot
// decode to something else a second time). A name that did not turn into ASCII is no host.
bool usable_host(std::string_view host) {
    if (host.starts_with('[')) return host.ends_with(']');
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos)
            return false;
    return true;
}

// The four characters on which the readings of international names disagree: browsers keep
// "ß", "ς" and the two joiners in the name's ASCII form, while older conversions (the one
// Windows offers among them) map them to other letters or drop them. A host holding one could
// be checked as another site than the one the browser opens, so it is no host.
bool has_disputed_character(std::string_view host) {
    for (std::string_view c : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"})
        if (host.find(c) != host.npos) return true;
    return false;
}

const char* default_port(std::string_view scheme) {
    return scheme == "https" ? "443" : "80";
}

// One reading. A host with two trailing dots names nothing; one goes.
std::optional<PageUrl> read_once(std::string_view raw) {
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    const std::string text = as_browsers_read_it(raw);
    // The URL API reads http and https alike whether or not the libcurl it comes with has
    // those protocols built in (the Windows build's has none): it is not asked to know them.
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = part(h.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    const auto given_host = part(h.get(), CURLUPART_HOST, CURLU_URLDECODE);
    if (!given_host || has_disputed_character(*given_host)) return std::nullopt;
    const auto parsed_host = part(h.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!parsed_host || parsed_host->empty() || !usable_host(*parsed_host)) return std::nullopt;
    std::string host = ascii_lowered(*parsed_host);
    if (host.ends_with("..")) return std::nullopt;
    if (host.size() > 1 && host.back() == '.') host.pop_back();

    PageUrl page;
    page.hidden_host =
        part(h.get(), CURLUPART_USER).has_value() || part(h.get(), CURLUPART_PASSWORD).has_value();
    page.url = *scheme + "://" + host;
    if (const auto port = part(h.get(), CURLUPART_PORT); port && *port != default_port(*scheme))
        page.url += ":" + *port;
    page.url += part(h.get(), CURLUPART_PATH).value_or("/");
    page.host = std::move(host);
    return page;
}

}  // namespace

std::optional<PageUrl> read_page_url(std::string_view raw) {
    if (raw.find('\0') != raw.npos) return std::nullopt;
    auto page = read_once(raw);
    if (!page) return std::nullopt;
    // The rebuilt URL is read again until it stays as it is: a host the first reading decoded
    // from percent escapes, or freed of its trailing dot, may only then show as an IPv4
    // address in another notation ("3%3143", "0x7f."), as the browser reads it.
    for (int reading = 0; reading < 3; ++reading) {
        auto again = read_once(page->url);
        if (!again) return std::nullopt;
        if (again->url == page->url) return page;
        page->url = std::move(again->url);
        page->host = std::move(again->host);
    }
    return std::nullopt;
}

}  // namespace vtapa::tool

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
    if (curl_url_get(h, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    Part owned(text);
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

const char* default_port(std::string_view scheme) {
    return scheme == "https" ? "443" : "80";
}

}  // namespace

std::optional<PageUrl> read_page_url(std::string_view raw) {
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    const std::string text = as_browsers_read_it(raw);
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = part(h.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    const auto parsed_host = part(h.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!parsed_host || parsed_host->empty()) return std::nullopt;
    std::string host = ascii_lowered(*parsed_host);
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

}  // namespace vtapa::tool

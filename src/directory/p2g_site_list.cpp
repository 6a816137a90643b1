// SPDX-License-Identifier: Apache-2.0
// The P2G site list "sudatp2g.ktd", decoded as in data_file.cpp. A record of the decoded
// text:
//
//   token 1   site identifier   at least 38 characters, a braced GUID (below 1024)
//   token 2   second field      must be present; not read further
//   token 3   site information  always present (below 4096)
//   token 4   range count r     1 to 4 characters, decimal, not 0
//   2r tokens address, mask     dotted IPv4 texts
//   token     URL count m       1 to 4 characters, decimal
//   m tokens  site URLs         scheme, host and optional path
//
// Unlike the server directory, no version record changes the layout.
#include "directory/p2g_site_list.h"

#include <cstring>
#include <string>

#include "base/ascii_text.h"
#include "directory/data_file.h"
#include "directory/url.h"
#include "platform/winsock.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

constexpr const char* kSiteListName = "sudatp2g.ktd";
// The host of a listed URL is taken with this limit (and one byte more for its NUL).
constexpr std::size_t kUrlHostLimit = 4096;

struct RecordHead {
    DirectoryRecord tokens;
    long ranges = 0;
};

// Tokens 1 to 4. With bounded, tokens 1 and 3 must fit the callers' buffers.
bool read_head(TokenReader& tr, bool bounded, RecordHead& head) {
    auto id = tr.next();
    if (!id || id->size() < kBracedGuidLength) return false;
    auto second = tr.next();
    if (!second) return false;
    auto info = tr.next();
    if (!info) return false;
    auto count = tr.next();
    if (!count || count->size() > kCountMaxLength) return false;
    head.ranges = count_value(*count);
    if (head.ranges == 0) return false;
    if (bounded && (id->size() >= kSiteIdSize || info->size() >= kSiteInfoSize)) return false;
    head.tokens = DirectoryRecord{*id, *second, *info};
    return true;
}

}  // namespace

int p2g_site_walk(std::string_view text, const char* url, WalkMode mode, const char* address_text,
                  DirectoryRecord& match) {
    if (!url) return 0;
    const std::string_view page(url);
    const std::uint32_t target =
        win32::inet_addr(mode == WalkMode::kAddress ? url : (address_text ? address_text : ""));
    auto lists_page = [&](std::string_view listed) { return url_within_site(page, listed); };
    TokenReader tr(text);
    for (;;) {
        RecordHead head;
        if (!read_head(tr, true, head)) return 0;
        const int covered =
            read_covering_range(tr, head.ranges, target, mode != WalkMode::kAddress);
        if (covered < 0) return 0;
        if (covered && mode == WalkMode::kAddress) {
            match = head.tokens;
            return 1;
        }
        // One host can carry several checked sites that differ by path: a covering record
        // that does not list the page leaves the question to later records.
        const ListedName listed = read_name_list(tr, covered, lists_page);
        if (listed == ListedName::kFound) match = head.tokens;
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
    }
}

int p2g_proxy_walk(std::string_view text, const char* host, ProxyAddress& match) {
    if (!host) return 0;
    const std::string_view host_name(host);
    std::string listed_host(kUrlHostLimit + 1, '\0');
    auto names_host = [&](std::string_view listed) {
        std::memset(listed_host.data(), 0, listed_host.size());
        url_host(listed, listed_host.data(), kUrlHostLimit);
        return ascii_iequal(listed_host.c_str(), host_name);
    };
    TokenReader tr(text);
    for (;;) {
        RecordHead head;
        if (!read_head(tr, false, head)) return 0;
        if (head.ranges < 0) continue;
        const ListedName listed = read_proxy_names(tr, head.ranges, names_host, match);
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
    }
}

int p2g_site_lookup(const char* url, WalkMode mode, char* site_id, char* site_info,
                    const char* address_text) {
    auto path = data_file(kSiteListName);
    if (!path) return 0;
    DecodedText text;
    if (!decode_data_file(*path, DataFileForm::kMaskedOrEncrypted, text)) return 0;
    DirectoryRecord rec;
    if (!p2g_site_walk(text.text(), url, mode, address_text, rec)) return 0;
    if (site_id) copy_text(rec.site_id, site_id, kSiteIdSize);
    if (site_info) copy_text(rec.site_info, site_info, kSiteInfoSize);
    return 1;
}

int p2g_proxy_lookup(const char* host, std::uint32_t* address, char* text, std::size_t size) {
    auto path = data_file(kSiteListName);
    if (!path) return 0;
    DecodedText decoded;
    if (!decode_data_file(*path, DataFileForm::kMaskedOrEncrypted, decoded)) return 0;
    ProxyAddress match;
    if (!p2g_proxy_walk(decoded.text(), host, match)) return 0;
    if (address) *address = match.address;
    if (text) copy_text(match.address_text, text, size);
    return 1;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The P2G site list "sudatp2g.ktd", decoded as in data_file.cpp, walked as in record_walk.h:
// its records always carry the site information, and its names are site URLs. Unlike the
// server directory, no version record changes the layout.
#include "directory/p2g_site_list.h"

#include <cstring>
#include <string>

#include "base/ascii_text.h"
#include "directory/data_file.h"
#include "directory/record_walk.h"
#include "directory/url.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

constexpr const char* kSiteListName = "sudatp2g.ktd";
// The host of a listed URL is taken with this limit (and one byte more for its NUL).
constexpr std::size_t kUrlHostLimit = 4096;

}  // namespace

int p2g_site_walk(std::string_view text, const char* url, WalkMode mode, const char* address_text,
                  DirectoryRecord& match) {
    if (!url) return 0;
    const std::string_view page(url);
    auto lists_page = [&](std::string_view listed) { return url_within_site(page, listed); };
    return record_walk(text, RecordLayout::kP2gSiteList, url, mode, address_text, lists_page,
                       match);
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
    return record_proxy_walk(text, RecordLayout::kP2gSiteList, names_host, match);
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

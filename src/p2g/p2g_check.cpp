// SPDX-License-Identifier: Apache-2.0
#include "p2g/p2g_check.h"

#include <cstring>
#include <string_view>

#include "directory/host_resolution.h"
#include "directory/p2g_site_list.h"
#include "directory/url.h"
#include "p2g/remembered_sites.h"
#include "p2g/served_check_file.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

constexpr std::size_t kUrlLimit = 10003;  // characters of the URL the check looks at
constexpr std::size_t kHostLimit = 3072;
constexpr std::size_t kSitePrefixLimit = 2048;

}  // namespace

int ktp2g_authenticate(const char* url, char* out1, char* out2) {
    char own_id[kSiteIdSize] = {};
    char own_info[kSiteInfoSize] = {};
    char* site_id = out1 ? out1 : own_id;
    char* site_info = out2 ? out2 : own_info;
    if (!data_folder()) return -1;
    if (!url) return 0;

    char page[kUrlLimit + 1] = {};
    std::memcpy(page, url, strnlen(url, kUrlLimit));
    char host[kHostLimit + 1] = {};
    url_host(page, host, kHostLimit);
    // A URL that hides its host behind user information is on no list.
    if (std::strcmp(host, "about") == 0 || url_holds_user_info(page)) return 0;

    HostAddress address = resolve_host(host, ProxyDirectory::kP2gSiteList);
    char prefix[kSitePrefixLimit + 1] = {};
    url_site_prefix(page, prefix, kSitePrefixLimit);

    if (p2g_site_lookup(page, WalkMode::kName, site_id, site_info, address.address_text) != 1)
        return 0;
    return serves_check_file(std::string_view(site_id, strnlen(site_id, kSiteIdSize)),
                             site_key(prefix));
}

}  // namespace vtapa

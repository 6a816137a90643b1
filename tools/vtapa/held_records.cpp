// SPDX-License-Identifier: Apache-2.0
#include "held_records.h"

#include <string>

#include "settings/data_folder.h"
#include "wapa/client_key.h"

namespace vtapa::tool {

SiteList held_records() {
    SiteList list;
    auto folder = data_folder();
    ClientKey client;
    if (folder &&
        load_client_key(*folder, ClientKeyUse::kAuthentication, client) == ClientKeyStatus::kOk)
        load_site_list(list, *client.key);
    return list;
}

bool remove_held_record(const SiteRecord& r) {
    const std::string lines = r.site_id + "\n" + r.url + "\n" + r.client_id;
    return remove_site_record(lines.c_str()) == 1 || remove_site_record(r.site_id.c_str()) == 1;
}

int retire_older_records(const SiteList& before, std::string_view url, std::string_view site_id) {
    SiteList left = before;
    int removed = 0;
    while (const SiteRecord* old = choose_site_record(left, url, site_id)) {
        if (old->site_id != site_id || !remove_held_record(*old)) break;
        ++removed;
        left.erase(left.begin() + (old - left.data()));
    }
    return removed;
}

}  // namespace vtapa::tool

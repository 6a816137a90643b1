// SPDX-License-Identifier: Apache-2.0
// This client's site records as the tool reads and removes them: for the commands that
// list or remove records, and for a registration that replaces an older one.
#pragma once

#include <string_view>

#include "wapa/site_records.h"

namespace vtapa::tool {

// The site list as it is now; empty when the client key or the list cannot be read.
SiteList held_records();

// Removes the one record r through the library's own removal (locked, rewritten whole).
// The removal takes the four lines from where the text it is given occurs, and that text
// must occur once: the site identifier, URL and client identifier lines together name one
// record even when a site was registered twice. A list written with other line ends falls
// back to the site identifier alone. True when removed.
bool remove_held_record(const SiteRecord& r);

// After a registration at site_id for url: removes the records of that site which
// authentication would still choose before the new one (before: the list as it was before
// the registration), so that the new registration is the one used. A record of another
// site that the URL names stays. The number of records removed.
int retire_older_records(const SiteList& before, std::string_view url, std::string_view site_id);

}  // namespace vtapa::tool

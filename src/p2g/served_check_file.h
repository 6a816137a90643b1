// SPDX-License-Identifier: Apache-2.0
// Whether the site with this identifier serves the check file due now: the heart of the page
// check.
#pragma once

#include <cstdint>
#include <string_view>

namespace vtapa {

// Walks the check table's entries for site_id in table order. A remembered site_key passes
// at once; otherwise the first entry whose date fetch succeeds decides: its check file must
// hold exactly the expected 8 lowercase hexadecimal digits. A pass of an entry with the
// remember bit remembers site_key. 1 pass, 0 otherwise (no table, no entry, wrong body).
int serves_check_file(std::string_view site_id, std::uint32_t site_key);

}  // namespace vtapa

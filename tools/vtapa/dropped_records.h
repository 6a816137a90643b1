// SPDX-License-Identifier: Apache-2.0
// The sites at which an answer that proves nothing ("enabled" from whoever answers at the
// site's address) made the library drop this client's record. Until the client registers
// there again, such a site is "could not verify", never the quiet "not registered" that
// would invite the person to register with whoever answered. Kept in the data folder, so it
// outlives the browser and the host, and tied to the client's identity: a new identity has
// no records to lose.
#pragma once

#include <string>

namespace vtapa::tool {

// The note's file in the data folder.
inline constexpr const char* kDroppedRecordsFile = "browser-dropped.txt";

bool record_was_dropped(const std::string& site_id);
void note_dropped_record(const std::string& site_id);
void clear_dropped_record(const std::string& site_id);

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// The checksum list "md5.ktd": entries of 32 bytes, the MD5 digest of a file name (as the
// caller passed it) and the MD5 digest of the file's content, at most 200 entries, in the
// order they were added. A list is rewritten atomically (temporary file, flush, rename)
// under an advisory lock on "md5.ktd.lock" beside it, held from the read to the rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/md5.h"

namespace vtapa {

inline constexpr const char* kChecksumListName = "md5.ktd";
// The list's bytes are read up to this many: 200 entries.
inline constexpr std::size_t kChecksumListLimit = 6400;

// Adds or refreshes the entry of folder + name. folder ends with a separator. A missing list
// is made anew, name read as ";"-separated names that each get an entry in order (a name
// given twice gets two); a failure then leaves no list. 1 or 0.
int checksum_list_update(const char* name, const char* folder);
// The check made before the client key is loaded; always 1.
int checksum_list_check(const char* name, const char* folder);

// The two steps of a change, for a caller that prepares the new list before it replaces it.
// Whether a list of length bytes may be changed: 1 to 199 whole entries (a full list, an
// empty one and a cut one stay as they are).
bool checksum_list_changeable(std::size_t length);
// Gives name's entry in list the content digest: its entry is refreshed in place, or a new
// one is added after the last.
void checksum_list_record(std::vector<std::uint8_t>& list, std::string_view name,
                          const Md5Digest& content);

}  // namespace vtapa

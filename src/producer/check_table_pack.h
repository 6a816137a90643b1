// SPDX-License-Identifier: Apache-2.0
// The producer of the check table "sudatp2gb.ktd" from a text list of entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2g/check_table.h"
#include "protocol/shared_keys.h"

namespace vtapa {

// Entries, one a line: site identifier, name prefix, base URL, scheme flags, remember
// flags, separated by blanks or tabs. Flags are decimal or 0x-prefixed hexadecimal numbers
// (scheme bit 0: half-day; remember bit 0: remember a pass). Blank lines and lines starting
// with "#" are skipped. nullopt with error naming the line when a line is malformed or an
// entry would be skipped by the check (prefix of 1024 characters or more, base URL shorter
// than 2 or of 4084 characters or more).
std::optional<std::vector<CheckEntryText>> parse_check_entries(std::string_view text,
                                                               std::string& error);

// Reads the entries file, writes the encrypted table to out_path (replaced whole). 1 on
// success; 0 with error set, also for a file without entries.
int pack_check_table(const std::string& entries_path, const std::string& out_path,
                     const DataFileKey& key, std::string& error);

}  // namespace vtapa

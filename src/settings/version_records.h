// SPDX-License-Identifier: Apache-2.0
// The version records of the data folder: what version of each kind of data file is
// installed. Binary, whatever the ".ini" in their names says:
//
//   offset 0, 4 bytes       version, unsigned 32-bit little-endian
//
// Kinds: 0 the server directory ("kt.ini"), 1 "ktco.ktd" ("ktco.ini"), 2 the P2G lists
// ("ktp2g.ini"). The update writes them; the update and the server directory read them.
#pragma once

#include <cstdint>
#include <optional>

namespace vtapa {

inline constexpr int kVersionKinds = 3;
// The record's file name; nullptr for another kind.
const char* version_record_name(int kind);

// The stored version of a kind: 0 when the record is missing or shorter than 4 bytes;
// nullopt when the data folder is unavailable, the kind unknown, or the record exists but
// does not open (or is no regular file).
std::optional<std::uint32_t> read_version_record(int kind);

// Rewrites the record of kind with value, so a crash leaves the old record or the new one.
// 1 or 0.
int write_version_record(int kind, std::uint32_t value);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Version files fetched from the update servers, against the version records of the data
// folder (settings/version_records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "settings/version_records.h"

namespace vtapa {

// Bytes of a fetched version file that are read.
inline constexpr std::size_t kVersionFileRead = 511;

// The version of a version file's first line "version_<hex>", from at most its first 511
// bytes; nullopt when the line is not of that form or the number does not fit 32 bits.
std::optional<std::uint32_t> parse_version_file(std::span<const std::uint8_t> text);

// Compares the fetched version file at path with the record of kind. 1 when the fetched
// version is newer (version receives it), 0 when it is not (version receives the stored
// one), -1 on error (version is 0, or the stored one when the record was read).
int check_version(const char* path, int kind, std::uint32_t* version);

}  // namespace vtapa

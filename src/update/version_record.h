// Version files fetched from the update servers and the version records of the data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vtapa {

// Kinds: 0 the server directory ("kt.ini"), 1 "ktco.ktd" ("ktco.ini"), 2 the P2G lists
// ("ktp2g.ini").
inline constexpr int kVersionKinds = 3;
const char* version_record_name(int kind);

// Bytes of a fetched version file that are read.
inline constexpr std::size_t kVersionFileRead = 511;

// The version of a version file's first line "version_<hex>", from at most its first 511
// bytes; nullopt when the line is not of that form or the number does not fit 32 bits.
std::optional<std::uint32_t> parse_version_file(std::span<const std::uint8_t> text);

// The stored version of a kind: 0 when the record is missing or shorter than 4 bytes;
// nullopt when the data folder is unavailable, the kind unknown, or the record exists but
// does not open.
std::optional<std::uint32_t> read_version_record(int kind);

// Compares the fetched version file at path with the record of kind. 1 when the fetched
// version is newer (version receives it), 0 when it is not (version receives the stored
// one), -1 on error (version is 0, or the stored one when the record was read).
int check_version(const char* path, int kind, std::uint32_t* version);

// Rewrites the record of kind with value (4 bytes, little-endian) through a temporary file,
// so a crash leaves the old record or the new one. 1 or 0.
int write_version_record(int kind, std::uint32_t value);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "settings/version_records.h"

#include <cerrno>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "settings/data_folder.h"

namespace vtapa {

// Keeps a 4-byte version number for each kind of data file. The reader and the writer both turn
// the kind into a file name here and into a path with data_file, so an unknown kind stops them
// before a file is touched.
const char* version_record_name(int kind) {
    switch (kind) {
        case 0:
            return "kt.ini";
        case 1:
            return "ktco.ini";
        case 2:
            return "ktp2g.ini";
        default:
            return nullptr;
    }
}

std::optional<std::uint32_t> read_version_record(int kind) {
    const char* name = version_record_name(kind);
    if (!name) return std::nullopt;
    auto path = data_file(name);
    if (!path) return std::nullopt;
    auto bytes = read_regular_file(*path, 4);
    if (!bytes) {
        // errno must be tested before another call can change it; only a missing file counts as
        // version 0.
        if (errno == ENOENT) return 0u;
        return std::nullopt;
    }
    return Cursor(*bytes).u32le().value_or(0);
}

int write_version_record(int kind, std::uint32_t value) {
    const char* name = version_record_name(kind);
    if (!name) return 0;
    auto path = data_file(name);
    if (!path) return 0;
    std::uint8_t bytes[4];
    // Version 258 is stored as 02 01 00 00, the order u32le reads back.
    store_u32le(bytes, value);
    return write_file_atomic(*path, bytes, FileMode::kOwnerOnly) ? 1 : 0;
}

}  // namespace vtapa

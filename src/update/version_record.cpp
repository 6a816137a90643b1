// Version file (on the server: "sudatlst.ktd", "ktco.ver", "sudatp2g.ver"), plain text:
//
//   version_1A CR LF        first line: "version_", then a number as scanf's %x reads it:
//                           blanks, an optional sign, an optional "0x", hexadecimal digits
//   ...                     the rest is not read
//
// Line ends before the first line are skipped; only the first 511 bytes are read.
//
// Version record (data folder: "kt.ini", "ktco.ini", "ktp2g.ini"), binary:
//
//   offset 0, 4 bytes       version, unsigned 32-bit little-endian
#include "update/version_record.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "settings/data_folder.h"

namespace vtapa {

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

std::optional<std::uint32_t> parse_version_file(std::span<const std::uint8_t> bytes) {
    std::string_view text = as_text(bytes.first(std::min(bytes.size(), kVersionFileRead)));
    text = text.substr(0, text.find('\0'));
    std::size_t start = text.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(start);
    line = line.substr(0, line.find_first_of("\r\n"));

    constexpr std::string_view kTag = "version_";
    if (line.substr(0, kTag.size()) != kTag) return std::nullopt;
    const NumberPrefix number =
        read_number_prefix(line.substr(kTag.size()), Digits::kHexOr0xHex, Lead::kBlanksAndSign);
    // A version that does not fit 32 bits is no version: refused, not cut to its low bits.
    if (number.length == 0 || number.overflow || number.magnitude > 0xFFFFFFFFu)
        return std::nullopt;
    const auto value = static_cast<std::uint32_t>(number.magnitude);
    // A sign negates as %x does, modulo 2^32.
    return number.negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::optional<std::uint32_t> read_version_record(int kind) {
    const char* name = version_record_name(kind);
    if (!name) return std::nullopt;
    auto path = data_file(name);
    if (!path) return std::nullopt;
    if (::access(path->c_str(), F_OK) != 0) return 0u;
    auto bytes = read_regular_file(*path, 4);
    if (!bytes) return std::nullopt;
    if (bytes->size() < 4) return 0u;
    return load_u32le(bytes->data());
}

int check_version(const char* path, int kind, std::uint32_t* version) {
    *version = 0;
    auto stored = read_version_record(kind);
    if (!stored) return -1;
    *version = *stored;
    auto text = path ? read_regular_file(path, kVersionFileRead) : std::nullopt;
    if (!text || text->empty()) return -1;
    auto fetched = parse_version_file(*text);
    if (!fetched) return -1;
    if (*fetched > *stored) {
        *version = *fetched;
        return 1;
    }
    return 0;
}

int write_version_record(int kind, std::uint32_t value) {
    const char* name = version_record_name(kind);
    if (!name) return 0;
    auto path = data_file(name);
    if (!path) return 0;
    std::uint8_t bytes[4];
    store_u32le(bytes, value);
    return write_file_atomic(*path, bytes, FileMode::kOwnerOnly) ? 1 : 0;
}

}  // namespace vtapa

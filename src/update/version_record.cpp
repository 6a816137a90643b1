// SPDX-License-Identifier: Apache-2.0
// Version file (on the server: "sudatlst.ktd", "ktco.ver", "sudatp2g.ver"), plain text:
//
//   version_1A CR LF        first line: "version_", then a number as scanf's %x reads it:
//                           blanks, an optional sign, an optional "0x", hexadecimal digits
//   ...                     the rest is not read
//
// Line ends before the first line are skipped; only the first 511 bytes are read.
#include "update/version_record.h"

#include <algorithm>
#include <string_view>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "settings/data_folder.h"

namespace vtapa {

std::optional<std::uint32_t> parse_version_file(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes.first(std::min(bytes.size(), kVersionFileRead)));
    // A text, as a C string holds it: up to a NUL.
    Cursor text(as_bytes(in.take_until(std::string_view("\0", 1))));
    text.skip_any("\r\n");
    const std::string_view line = text.take_until("\r\n");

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

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A version file of any bytes: a version is read only from a first line that begins
// "version_".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/version_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto version = vtapa::parse_version_file({data, size});
    std::string_view text(reinterpret_cast<const char*>(data), size < 511 ? size : 511);
    text = text.substr(0, text.find('\0'));
    const std::size_t first = text.find_first_not_of("\r\n");
    if (version && (first == std::string_view::npos || text.substr(first, 8) != "version_"))
        __builtin_trap();
    return 0;
}

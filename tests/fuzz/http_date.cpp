// SPDX-License-Identifier: Apache-2.0
// The HTTP date parser on any text: a date is only read after one of the seven weekday
// names, and a date that was read reads the same again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int32_t t = vtapa::parse_http_date(text.c_str());
    const std::size_t first = text.find_first_not_of(", ");
    const std::size_t day = first == std::string::npos
                                ? first
                                : std::string("SunMonTueWedThuFriSat").find(text.substr(first, 3));
    const bool named = day != std::string::npos && day % 3 == 0 && text.size() - first >= 3;
    if ((t != -1 && !named) || t != vtapa::parse_http_date(text.c_str())) __builtin_trap();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The response header parser on any bytes: a block with its empty line has a body that
// ends where the block ends; one without gives 0 and leaves the Content-Length at -1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int length = 0;
    std::int32_t modified = 0;
    std::size_t start = 0, body = 0;
    const int status =
        vtapa::parse_response_header({data, size}, &length, &modified, &start, &body);
    const bool complete =
        std::string_view(reinterpret_cast<const char*>(data), size).find("\r\n\r\n") !=
        std::string_view::npos;
    if (complete ? start + body != size || start > size : status != 0 || length != -1)
        __builtin_trap();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The static web server's request reader on any bytes: the head ends just past the first
// blank line after a line, and no shorter prefix ends it; a request taken gives GET or HEAD
// and a path inside the root (no empty, "." or ".." segment, no NUL).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/http_request.h"

namespace {

bool inside_root(std::string_view path) {
    if (path == ".") return true;
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t from = 0;;) {
        const std::size_t slash = path.find('/', from);
        const std::string_view segment = path.substr(from, slash - from);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t end = vtapa::head_end(bytes);
    if (end != std::string_view::npos &&
        (end > size || bytes[end - 1] != '\n' || vtapa::head_end(bytes.substr(0, end)) != end ||
         vtapa::head_end(bytes.substr(0, end - 1)) != std::string_view::npos))
        __builtin_trap();

    vtapa::WebRequest request;
    const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    switch (vtapa::parse_request(head, request)) {
        case 0:
            if ((request.method != "GET" && request.method != "HEAD") || !inside_root(request.path))
                __builtin_trap();
            break;
        case 405:
            if (request.method.empty() || request.method == "GET" || request.method == "HEAD")
                __builtin_trap();
            break;
        case 400:
            break;
        default:
            __builtin_trap();
    }
    return 0;
}

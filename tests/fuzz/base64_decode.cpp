// SPDX-License-Identifier: Apache-2.0
// Base64 decoding of any text of whole groups: it succeeds exactly when every character is
// in the alphabet (or "="), never gives more than 3 bytes a group, and refuses an output one
// byte short.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size - size % 4);
    const bool valid =
        !text.empty() &&
        text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == text.npos;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const std::size_t n = vtapa::base64_decode(text, out);
    if (n > out.size() || (n != 0) != valid) __builtin_trap();
    if (!out.empty() && vtapa::base64_decode(text, std::span(out).first(out.size() - 1)) != 0)
        __builtin_trap();
    return 0;
}

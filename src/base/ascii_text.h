// SPDX-License-Identifier: Apache-2.0
// Letter case in ASCII only, as the protocols and the platform compare names: host names,
// URL schemes, module names. Other bytes compare as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vtapa {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

inline std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// True when s begins with prefix in any ASCII letter case.
inline bool ascii_starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

}  // namespace vtapa

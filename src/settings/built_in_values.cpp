// SPDX-License-Identifier: Apache-2.0
#include "settings/built_in_values.h"

#include <cstring>

#include "settings/registry_values.h"

namespace vtapa {
namespace {

// The compiled default of the intranet key's text; a deployment with a text of its own sets it
// under the library's key.
constexpr const char kDefaultIntranetKeyText[] = "Kx7qVt2Lm9R";  // 11 characters

// N comes from the type of dflt, so one length check serves both the 16-byte mask and the 56-byte
// key. A stored mask of 15 or 17 bytes is ignored whole, not padded or cut.
template <std::size_t N>
std::array<std::uint8_t, N> binary_setting(const char* name,
                                           const std::array<std::uint8_t, N>& dflt) {
    auto value = read_setting(name, REG_BINARY);
    if (!value || value->size() != N) return dflt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), value->data(), N);
    return out;
}

}  // namespace

const char* default_intranet_key_text() {
    return kDefaultIntranetKeyText;
}

MessageMask setting_message_mask() {
    return binary_setting("msgmask", default_message_mask());
}

DataFileKey setting_data_file_key() {
    return binary_setting("datakey", default_data_file_key());
}

std::string setting_intranet_key_text() {
    auto value = read_setting("intrakeytext", REG_SZ);
    if (value) {
        // A REG_SZ value carries its terminating NUL.
        std::string text(value->begin(), value->end());
        // Dropped only if present, as a string can be stored without it: 12 bytes ending in NUL
        // and 11 bytes without one both give 11 characters.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.size() == 11) return text;
    }
    return kDefaultIntranetKeyText;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "settings/built_in_values.h"

#include <cstring>

#include "settings/registry_values.h"

namespace vtapa {
namespace {

// The compiled defaults of the values shared with the servers and the data-file producer.
// A deployment with keys of its own sets them under the library's key.
constexpr MessageMask kDefaultMessageMask = {0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x72, 0x4B, 0xD8,
                                             0x2D, 0xA5, 0x69, 0xC3, 0x1E, 0x87, 0xF0, 0x34};
constexpr DataFileKey kDefaultDataFileKey = {
    0x8B, 0x13, 0x6E, 0xC2, 0x47, 0xF9, 0x2A, 0xD5, 0x91, 0x3F, 0xB6, 0x08, 0x7C, 0xE4,
    0x55, 0xA1, 0x1D, 0xCA, 0x63, 0x9E, 0x04, 0xB8, 0x71, 0x2F, 0xDB, 0x46, 0x8A, 0xF3,
    0x19, 0x65, 0xC0, 0x3B, 0xA7, 0x52, 0xEE, 0x0D, 0x98, 0x24, 0x7F, 0xB1, 0x4C, 0xE9,
    0x36, 0x83, 0xD0, 0x5B, 0x17, 0xAC, 0x60, 0xF5, 0x2E, 0x99, 0x0B, 0xC7, 0x74, 0x3D};
constexpr const char kDefaultIntranetKeyText[] = "Kx7qVt2Lm9R";  // 11 characters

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

const MessageMask& default_message_mask() {
    return kDefaultMessageMask;
}
const DataFileKey& default_data_file_key() {
    return kDefaultDataFileKey;
}
const char* default_intranet_key_text() {
    return kDefaultIntranetKeyText;
}

MessageMask setting_message_mask() {
    return binary_setting("msgmask", kDefaultMessageMask);
}

DataFileKey setting_data_file_key() {
    return binary_setting("datakey", kDefaultDataFileKey);
}

std::string setting_intranet_key_text() {
    auto value = read_setting("intrakeytext", REG_SZ);
    if (value) {
        // A REG_SZ value carries its terminating NUL.
        std::string text(value->begin(), value->end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.size() == 11) return text;
    }
    return kDefaultIntranetKeyText;
}

}  // namespace vtapa

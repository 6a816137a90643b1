// SPDX-License-Identifier: Apache-2.0
#include "settings/registry_values.h"

namespace vtapa {

// Reads the library's settings from its registry key. Both readers open the key here and close it
// before judging the result, so no return leaves it open; as opening creates a missing key, even a
// read can add one.
LONG open_settings_key(REGSAM access, HKEY* key) {
    return RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, access, nullptr, key,
                           nullptr);
}

int read_store_mask(std::uint8_t mask[16]) {
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0;
    DWORD size = 16;
    LONG status = RegQueryValueExA(key, "cache", nullptr, &type, mask, &size);
    RegCloseKey(key);
    // A value of another type may already have been copied into mask, so its contents count only
    // when 1 is returned.
    return status == ERROR_SUCCESS && type == REG_BINARY ? 1 : 0;
}

std::optional<std::vector<std::uint8_t>> read_setting(const char* name, DWORD wanted_type) {
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    std::vector<std::uint8_t> data(256);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG status = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    // A value over 256 bytes ends here with ERROR_MORE_DATA.
    if (status != ERROR_SUCCESS || type != wanted_type) return std::nullopt;
    data.resize(size);
    return data;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The library's registry key and the values it reads there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32.h"

namespace vtapa {

inline constexpr const char* kSettingsKey = "Software\\Kestrelmont\\Vantorell";

// Opens (creating when missing) HKEY_CURRENT_USER\Software\Kestrelmont\Vantorell with the
// given access; the status of RegCreateKeyExA (0 on success).
LONG open_settings_key(REGSAM access, HKEY* key);

// The 16-byte store mask from "cache": 1 when it was read as REG_BINARY, else 0. A value
// shorter than 16 bytes fills only the first bytes of mask.
int read_store_mask(std::uint8_t mask[16]);

// The bytes of the library's value name when it exists with the wanted type (at most 256).
std::optional<std::vector<std::uint8_t>> read_setting(const char* name, DWORD wanted_type);

}  // namespace vtapa

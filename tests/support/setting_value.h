// SPDX-License-Identifier: Apache-2.0
// Writes one value under the library's settings key of the isolated user's hive, the way an
// administrator's registry tool would, for tests that plant good and bad settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "platform/win32.h"
#include "settings/registry_values.h"

namespace vtapa::test {

inline void set_setting(const char* name, DWORD type, std::span<const std::uint8_t> data) {
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_READ | KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << name;
    RegCloseKey(key);
}

// The store mask the client's key files are sealed with.
inline void set_store_mask(std::span<const std::uint8_t> mask) {
    set_setting("cache", REG_BINARY, mask);
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// The Windows side of platform/hive.h: the settings are the registry's. Their stamp is the
// last change of their key.
#include <memory>

#include "platform/hive.h"
#include "platform/windows.h"

std::optional<vtapa::FileStamp> vtapa::hive::settings_stamp(const char* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return std::nullopt;
    const std::unique_ptr<HKEY__, decltype(&RegCloseKey)> owner(opened, &RegCloseKey);
    FILETIME written{};
    if (RegQueryInfoKeyA(opened, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS)
        return std::nullopt;
    // 100-nanosecond steps since 1601 as nanoseconds since 1970.
    constexpr std::int64_t kSteps1601To1970 = 116444736000000000;
    const std::int64_t steps =
        std::int64_t((std::uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    const std::int64_t ns = (steps - kSteps1601To1970) * 100;
    FileStamp stamp;
    stamp.modified_ns = ns;
    stamp.changed_ns = ns;
    stamp.regular = true;
    return stamp;
}

std::string vtapa::hive::hive_path() {
    return "HKEY_CURRENT_USER";
}

bool vtapa::hive::hive_file_whole() {
    return true;
}

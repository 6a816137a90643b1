// SPDX-License-Identifier: Apache-2.0
// The places on Windows: the manifests in the user's data folder, under
// NativeMessagingHosts\<browser>\, and the per-user registry key of each browser naming its
// manifest. The browsers start the manifest's program directly, vtapa.exe itself, which
// knows their arguments (browser_launch_args).
#include <memory>
#include <string_view>

#include "base/ascii_text.h"
#include "browser_places.h"
#include "platform/windows.h"
#include "settings/data_folder.h"

namespace vtapa::tool {
namespace {

constexpr const char* kManifestsSubfolder = "NativeMessagingHosts";
// A registry value of a path is no longer than this.
constexpr DWORD kValueLimit = 32768;

using KeyOwner = std::unique_ptr<HKEY__, decltype(&RegCloseKey)>;

// The key under HKEY_CURRENT_USER whose default value names the manifest.
std::string key_of(Browser b) {
    const char* vendor = "";
    switch (b) {
        case Browser::kChromium:
            vendor = "Software\\Chromium";
            break;
        case Browser::kChrome:
            vendor = "Software\\Google\\Chrome";
            break;
        case Browser::kFirefox:
            vendor = "Software\\Mozilla";
            break;
    }
    return std::string(vendor) + "\\NativeMessagingHosts\\" + kNativeHostName;
}

// The key's default value when it is a text.
std::optional<std::string> registered_path(Browser b) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key_of(b).c_str(), 0, KEY_QUERY_VALUE, &opened) !=
        ERROR_SUCCESS)
        return std::nullopt;
    const KeyOwner owner(opened, &RegCloseKey);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(opened, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > kValueLimit)
        return std::nullopt;
    std::string value(size, '\0');
    if (RegQueryValueExA(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    value.resize(std::min<std::size_t>(size, value.size()));
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

// Windows paths differ in case only where they name the same file.
bool same_path(const std::string& a, const std::string& b) {
    return ascii_lowered(a) == ascii_lowered(b);
}

// Removes the key when it holds neither keys nor values.
void remove_if_empty(const std::string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return;
    KeyOwner owner(opened, &RegCloseKey);
    DWORD keys = 0, values = 0;
    const bool empty =
        RegQueryInfoKeyA(opened, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        keys == 0 && values == 0;
    owner.reset();
    if (empty) RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::string unsupported_place(Scope s, const std::string& user_data_dir) {
    if (s == Scope::kSystem)
        return "on Windows the host is registered for this user only (HKEY_CURRENT_USER)";
    if (!user_data_dir.empty())
        return "on Windows the browsers find the host through the registry, not in a profile "
               "folder";
    return "";
}

std::string manifest_folder(Browser b, Scope, const std::string&) {
    const auto data = data_folder();
    return data ? *data + kManifestsSubfolder + "\\" + browser_name(b) : "";
}

std::string manifest_path(Browser b, Scope s, const std::string& user_data_dir) {
    const std::string folder = manifest_folder(b, s, user_data_dir);
    return folder.empty() ? "" : folder + "\\" + kNativeHostName + ".json";
}

bool register_manifest(Browser b, const std::string& path) {
    HKEY created = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key_of(b).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &created, nullptr) != ERROR_SUCCESS)
        return false;
    const KeyOwner owner(created, &RegCloseKey);
    return RegSetValueExA(created, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          DWORD(path.size() + 1)) == ERROR_SUCCESS;
}

bool manifest_registered(Browser b, const std::string& path) {
    const auto named = registered_path(b);
    return named && same_path(*named, path);
}

bool forget_manifest(Browser b, const std::string& path) {
    if (manifest_registered(b, path)) {
        const std::string key = key_of(b);
        if (RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str()) != ERROR_SUCCESS) return false;
        // The keys above it that the registration alone made, up to the vendor's.
        for (std::string above = parent_of(key); above != "Software"; above = parent_of(above))
            remove_if_empty(above);
    }
    // The browser's folder and the one of all manifests, when nothing else is in them.
    const std::string folder = parent_of(path);
    if (RemoveDirectoryA(folder.c_str())) RemoveDirectoryA(parent_of(folder).c_str());
    return true;
}

std::string own_program_path() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return "";
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= kValueLimit) return "";
        path.resize(path.size() * 2);
    }
}

bool program_startable(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

const char* how_to_install() {
    return "the installer, vtapa-win32-<version>-setup.exe";
}

const char* manifest_places_help() {
    return "  --user             for this user (default, and the only scope on Windows): the\n"
           "                     manifest in the data folder,\n"
           "                       %APPDATA%\\Kestrelmont\\Vantorell\\NativeMessagingHosts\\B\\\n"
           "                     named by the default value of the browser's key\n"
           "                       HKCU\\Software\\Chromium\\NativeMessagingHosts\\"
           "com.kestrelmont.vtapa\n"
           "                       HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\...\n"
           "                       HKCU\\Software\\Mozilla\\NativeMessagingHosts\\...\n"
           "  (--system and --user-data-dir are Linux's.)\n";
}

}  // namespace vtapa::tool

/*
 * Reads the library's settings from the per-user registry key and builds the paths of its data
 * folder. Registry reads go through open_settings_key, and the shared values fall back to compiled
 * defaults when the stored one does not fit exactly. Paths grow in steps from app_data_folder to
 * data_folder to data_file, and a failure at one step passes on as nullopt. Nothing is cached, so
 * a changed setting takes effect at the next call.
 */
#include "frame/settings.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// The value's bytes when it exists with the wanted type.
std::optional<std::vector<std::uint8_t>> read_setting(const char* name, DWORD wanted_type) {
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    // A value larger than 256 bytes makes the query fail with ERROR_MORE_DATA, so it counts as
    // missing.
    std::vector<std::uint8_t> data(256);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG status = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != wanted_type) return std::nullopt;
    // The query has put the number of bytes stored into size; the vector shrinks to it so that
    // callers can check the exact length.
    data.resize(size);
    return data;
}

template <std::size_t N>
std::array<std::uint8_t, N> binary_setting(const char* name,
                                           const std::array<std::uint8_t, N>& dflt) {
    auto value = read_setting(name, REG_BINARY);
    // Only the exact length is accepted. A 15-byte "msgmask" is neither padded nor partly used:
    // the whole default is returned.
    if (!value || value->size() != N) return dflt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), value->data(), N);
    return out;
}

}  // namespace

LONG open_settings_key(REGSAM access, HKEY* key) {
    return RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, access, nullptr, key,
                           nullptr);
}

int read_store_mask(std::uint8_t mask[16]) {
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0;
    // The size passed in is the capacity of mask, so a longer value fails instead of writing past
    // 16 bytes. The type is checked only after the query, so mask may have changed even when the
    // result is 0.
    DWORD size = 16;
    LONG status = RegQueryValueExA(key, "cache", nullptr, &type, mask, &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_BINARY ? 1 : 0;
}

std::optional<std::string> app_data_folder() {
    char path[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                         path) < 0)
        return std::nullopt;
    return std::string(path);
}

std::optional<std::string> data_folder() {
    auto base = app_data_folder();
    if (!base) return std::nullopt;
    char path[MAX_PATH] = {};
    // Copying at most MAX_PATH - 1 characters into the zeroed buffer keeps its last byte NUL,
    // which PathAppendA needs to find the end.
    std::memcpy(path, base->c_str(), std::min(base->size(), MAX_PATH - 1));
    if (!PathAppendA(path, kDataSubfolder)) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> data_file(const char* name) {
    auto folder = data_folder();
    if (!folder) return std::nullopt;
    char path[MAX_PATH] = {};
    std::memcpy(path, folder->c_str(), std::min(folder->size(), MAX_PATH - 1));
    if (!PathAppendA(path, name)) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> create_data_folder() {
    auto base = app_data_folder();
    if (!base) return std::nullopt;
    char path[MAX_PATH] = {};
    std::memcpy(path, base->c_str(), std::min(base->size(), MAX_PATH - 1));
    if (!PathAppendA(path, "Kestrelmont\\")) return std::nullopt;
    // CreateDirectoryA makes one level at a time, so the parent comes first. The result is not
    // tested because an existing folder also reports failure; the returned path therefore does not
    // prove that the folder exists.
    CreateDirectoryA(path, nullptr);
    if (!PathAppendA(path, "Vantorell\\")) return std::nullopt;
    CreateDirectoryA(path, nullptr);
    return std::string(path);
}

std::string library_folder() {
    char path[MAX_PATH] = {};
    HMODULE self = LoadLibraryA("VTAPA.DLL");
    DWORD n = self ? GetModuleFileNameA(self, path, MAX_PATH) : 0;
    if (self) FreeLibrary(self);
    std::string folder;
    // A length of 0 means the lookup failed, and MAX_PATH means the name was cut off. Both use the
    // install folder instead of a wrong path.
    if (n == 0 || n >= MAX_PATH) {
        folder = vtapa_install_dir();
    } else {
        PathRemoveFileSpecA(path);
        folder = path;
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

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
        // Eleven characters with their NUL arrive as 12 bytes and pass the length test once the
        // NUL is dropped. A value stored without a NUL passes with 11 bytes; other lengths give
        // the default.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.size() == 11) return text;
    }
    return kDefaultIntranetKeyText;
}

}  // namespace vtapa

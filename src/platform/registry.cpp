// SPDX-License-Identifier: Apache-2.0
// The current user's registry over one hive file. Every call reads the file afresh, so
// processes sharing the hive see each other's changes; every change re-reads it under the
// hive's lock, applies itself and replaces the file atomically.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "platform/hive.h"

namespace {

using vtapa::hive::Hive;
using vtapa::hive::Key;
using vtapa::hive::Value;

constexpr std::size_t kMaxHiveBytes = 16u << 20;  // a larger file is not read
constexpr std::size_t kMaxValueBytes = 1u << 20;  // its hex text fits a hive many times
constexpr std::size_t kMaxValueName = 16383;      // as on Windows
constexpr std::string_view kRoot = "HKEY_CURRENT_USER";

// ---------------------------------------------------------------------------------------
// The hive file.

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::string vtapa::hive::hive_path() {
    if (const char* path = env_value("VTAPA_HKCU")) return path;
    if (const char* xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/vtapa/hkcu.reg";
    if (const char* home = env_value("HOME")) return std::string(home) + "/.config/vtapa/hkcu.reg";
    return {};
}

std::optional<vtapa::FileStamp> vtapa::hive::settings_stamp(const char*) {
    const std::string hive = hive_path();
    return hive.empty() ? std::nullopt : file_stamp(hive);
}

namespace {

using vtapa::hive::hive_path;

// The hive as far as it can be read. A missing file is an empty hive; one that cannot be
// read (not a regular file, a link, too large) reads as empty and incomplete, so nothing
// replaces it.
Hive load_hive(const std::string& path) {
    auto bytes = vtapa::read_regular_file(path, kMaxHiveBytes + 1);
    if (!bytes || bytes->size() > kMaxHiveBytes) {
        Hive empty;
        empty.complete = !bytes && errno == ENOENT;
        return empty;
    }
    return vtapa::hive::parse(vtapa::as_text(*bytes));
}

}  // namespace

bool vtapa::hive::hive_file_whole() {
    std::string path = hive_path();
    return path.empty() || load_hive(path).complete;
}

namespace {

// mkdir -p of the hive's folder; the folders made are private to the user.
bool make_parent_folders(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    return vtapa::create_folders(path.substr(0, slash), vtapa::FolderMode::kOwnerOnly);
}

constexpr LONG kUnchanged = -1;

// Applies change to the current hive under the hive's lock and writes the result. change
// gives ERROR_SUCCESS (write), kUnchanged (nothing to write) or an error.
template <typename Change>
LONG change_hive(Change change) {
    std::string path = hive_path();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (!make_parent_folders(path)) return static_cast<LONG>(win32_error_from_errno(errno));
    vtapa::FileLock lock(path);
    if (!lock.locked()) return ERROR_ACCESS_DENIED;
    Hive hive = load_hive(path);
    if (!hive.complete) return ERROR_BADDB;  // never overwrite what could not be read
    LONG status = change(hive);
    if (status == kUnchanged) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    std::string text = vtapa::hive::write(hive);
    if (text.size() > kMaxHiveBytes) return ERROR_DISK_FULL;
    if (!vtapa::write_file_atomic(path, vtapa::as_bytes(text), vtapa::FileMode::kOwnerOnly))
        return static_cast<LONG>(win32_error_from_errno(errno));
    return ERROR_SUCCESS;
}

// Adds the key and its missing parents below the root; false when it existed.
bool add_key(Hive& hive, const std::string& path) {
    if (vtapa::hive::find_key(hive, path)) return false;
    std::size_t sep = path.find('\\', kRoot.size() + 1);
    while (sep != std::string::npos) {
        std::string parent = path.substr(0, sep);
        if (!vtapa::hive::find_key(hive, parent)) hive.keys.push_back(Key{parent, {}});
        sep = path.find('\\', sep + 1);
    }
    hive.keys.push_back(Key{path, {}});
    return true;
}

// ---------------------------------------------------------------------------------------
// Open keys. A handle is the address of an entry in the table; others are refused.

struct OpenKey {
    std::string path;
    REGSAM access;
};

class KeyTable {
  public:
    HKEY add(OpenKey key) {
        auto entry = std::make_unique<OpenKey>(std::move(key));
        HKEY h = reinterpret_cast<HKEY>(entry.get());
        std::lock_guard<std::mutex> guard(lock_);
        keys_.emplace(h, std::move(entry));
        return h;
    }
    std::optional<OpenKey> find(HKEY h) {
        if (h == HKEY_CURRENT_USER) return OpenKey{std::string(kRoot), KEY_READ | KEY_WRITE};
        std::lock_guard<std::mutex> guard(lock_);
        auto it = keys_.find(h);
        if (it == keys_.end()) return std::nullopt;
        return *it->second;
    }
    bool remove(HKEY h) {
        std::lock_guard<std::mutex> guard(lock_);
        return keys_.erase(h) == 1;
    }

  private:
    std::mutex lock_;
    std::unordered_map<HKEY, std::unique_ptr<OpenKey>> keys_;
};

KeyTable& open_keys() {
    // Destroyed with the library, so unloading it leaves nothing behind; keys are open only
    // within a call.
    static KeyTable table;
    return table;
}

std::string_view name_or_default(LPCSTR name) {
    return name ? std::string_view(name) : "";
}

// Copies a value's data out as RegQueryValueExA and RegEnumValueA do.
LONG copy_data(const Value& v, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (type) *type = v.type;
    if (!data_size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(v.data.size());
    if (data) {
        if (*data_size < need) {
            *data_size = need;
            return ERROR_MORE_DATA;
        }
        if (need) std::memcpy(data, v.data.data(), need);
    }
    *data_size = need;
    return ERROR_SUCCESS;
}

// The open key with the wanted access, or the error for the call.
LONG open_key_for(HKEY key, REGSAM wanted, OpenKey& out) {
    auto found = open_keys().find(key);
    if (!found) return ERROR_INVALID_HANDLE;
    if ((found->access & wanted) != wanted) return ERROR_ACCESS_DENIED;
    out = std::move(*found);
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM access, const void*,
                     PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    auto parent = open_keys().find(key);
    if (!parent) {
        bool predefined = key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE;
        return predefined ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    }
    std::string path = parent->path;
    std::string_view sub = name_or_default(sub_key);
    if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
    if (!sub.empty()) {
        path += '\\';
        path += sub;
    }
    if (!vtapa::hive::valid_key_path(path)) return ERROR_INVALID_PARAMETER;

    std::string hive_file = hive_path();
    if (hive_file.empty()) return ERROR_PATH_NOT_FOUND;
    Hive current = load_hive(hive_file);
    DWORD how = REG_OPENED_EXISTING_KEY;
    if (const Key* existing = vtapa::hive::find_key(current, path)) {
        path = existing->path;  // in the case it was first written
    } else {
        LONG status = change_hive([&](Hive& hive) -> LONG {
            if (const Key* made = vtapa::hive::find_key(hive, path)) {
                path = made->path;  // another process made it meanwhile
                return kUnchanged;
            }
            add_key(hive, path);
            how = REG_CREATED_NEW_KEY;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
    }
    *result = open_keys().add(OpenKey{path, access});
    if (disposition) *disposition = how;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD data_size) {
    OpenKey open;
    if (LONG status = open_key_for(key, KEY_QUERY_VALUE, open)) return status;
    std::string path = hive_path();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    Hive hive = load_hive(path);
    Key* k = vtapa::hive::find_key(hive, open.path);
    Value* v = k ? vtapa::hive::find_value(*k, name_or_default(value_name)) : nullptr;
    if (!v) return ERROR_FILE_NOT_FOUND;
    return copy_data(*v, type, data, data_size);
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data,
                    DWORD data_size) {
    OpenKey open;
    if (LONG status = open_key_for(key, KEY_SET_VALUE, open)) return status;
    std::string_view name = name_or_default(value_name);
    if (name.size() > kMaxValueName || !vtapa::hive::valid_value_name(name))
        return ERROR_INVALID_PARAMETER;
    if ((!data && data_size != 0) || data_size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    Value value{
        std::string(name), type,
        data ? std::vector<std::uint8_t>(data, data + data_size) : std::vector<std::uint8_t>()};
    return change_hive([&](Hive& hive) -> LONG {
        // A key removed from the file meanwhile is made again: the value is not lost.
        add_key(hive, open.path);
        Key* k = vtapa::hive::find_key(hive, open.path);
        if (Value* old = vtapa::hive::find_value(*k, name)) {
            old->type = value.type;  // the name keeps the case it was first written in
            old->data = std::move(value.data);
        } else {
            k->values.push_back(std::move(value));
        }
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) {
    OpenKey open;
    if (LONG status = open_key_for(key, KEY_SET_VALUE, open)) return status;
    std::string_view name = name_or_default(value_name);
    bool found = false;
    LONG status = change_hive([&](Hive& hive) -> LONG {
        Key* k = vtapa::hive::find_key(hive, open.path);
        if (!k) return kUnchanged;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (vtapa::hive::same_name(it->name, name)) {
                k->values.erase(it);
                found = true;
                return ERROR_SUCCESS;
            }
        }
        return kUnchanged;
    });
    if (status != ERROR_SUCCESS) return status;
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD name_size, LPDWORD,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    OpenKey open;
    if (LONG status = open_key_for(key, KEY_QUERY_VALUE, open)) return status;
    if (!value_name || !name_size) return ERROR_INVALID_PARAMETER;
    std::string path = hive_path();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    Hive hive = load_hive(path);
    Key* k = vtapa::hive::find_key(hive, open.path);
    if (!k || index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    if (data && !data_size) return ERROR_INVALID_PARAMETER;
    // As on Windows, a name or data buffer too small gives ERROR_MORE_DATA with the type and
    // the data's size, writes neither buffer and leaves the name's size as it was given.
    const bool data_fits = !data || *data_size >= v.data.size();
    if (v.name.size() + 1 > *name_size || !data_fits) {
        if (type) *type = v.type;
        if (data_size) *data_size = static_cast<DWORD>(v.data.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(value_name, v.name.c_str(), v.name.size() + 1);
    *name_size = static_cast<DWORD>(v.name.size());
    return copy_data(v, type, data, data_size);
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    return open_keys().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

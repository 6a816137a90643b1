// SPDX-License-Identifier: Apache-2.0
// The tests' fixtures on Windows (tests/support/test_support.h): temporary folders under the
// system's temporary folder, and an isolated user whose application-data folder is a
// temporary one (the AppData shell folder, which SHGetFolderPathA follows) and whose
// settings key starts empty and goes again at the end. The registry is the system's: the
// programs that use IsolatedUser run one at a time.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/windows.h"
#include "settings/registry_values.h"
#include "test_support.h"

namespace vtapa::test {

namespace {

// Gives tests scratch folders, changed environment variables and a user profile of their own, each
// undone by a destructor. A constructor saves the old state before it changes anything, and the
// destructor puts it back. AppDataFolder does this for the "AppData" value under the two keys
// below, where the same index of its saved values belongs to the same key. IsolatedUser joins the
// pieces: environment variables first, then the registry, then the data folder on disk.
constexpr const char* kShellFolderKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"};

using KeyOwner = std::unique_ptr<HKEY__, decltype(&RegCloseKey)>;

std::optional<std::string> read_text_value(const char* key_name, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key_name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    const KeyOwner owner(key, &RegCloseKey);
    char value[MAX_PATH * 2] = {};
    // One byte less than the buffer, which starts zeroed: a registry text may be stored without
    // its terminator, and the last byte then still ends the string.
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const LONG r =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    return std::string(value);
}

void write_text_value(const char* key_name, const char* name, const std::string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        throw std::runtime_error(std::string("cannot open HKCU\\") + key_name);
    const KeyOwner owner(key, &RegCloseKey);
    // The size counts the terminating zero, as REG_SZ data should: "abc" is written as 4 bytes.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD(text.size() + 1));
}

void delete_settings() {
    RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey);
}

// The AppData shell folder points at folder while it lives.
class AppDataFolder {
  public:
    explicit AppDataFolder(const std::string& folder) {
        for (int i = 0; i < 2; ++i) {
            old_[i] = read_text_value(kShellFolderKeys[i], "AppData");
            write_text_value(kShellFolderKeys[i], "AppData", folder);
        }
    }
    ~AppDataFolder() {
        for (int i = 0; i < 2; ++i)
            if (old_[i]) write_text_value(kShellFolderKeys[i], "AppData", *old_[i]);
    }

  private:
    std::optional<std::string> old_[2];
};

}  // namespace

TempDir::TempDir() {
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof base, base);
    // When the buffer is too small, the call returns the size it needs instead of a length, so a
    // result above MAX_PATH means that base holds no path.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        // Process id and counter, both in hexadecimal: process 4660 with counter 0 gives
        // "vtapa-test.1234.0". If that folder exists, creation fails and the next attempt takes
        // "vtapa-test.1234.1". The counter is shared by all TempDir objects of the process, so it
        // does not restart for a second one.
        wsprintfA(name, "vtapa-test.%lx.%x", GetCurrentProcessId(), counter++);
        std::string path = std::string(base) + name;
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            path_ = path;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from inside a destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old text is copied at once, since the pointer getenv returns may not outlive the change
    // below. A variable that was not set leaves old_ empty, and the destructor then removes it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    _putenv_s(name, value ? value->c_str() : "");
    // The C runtime keeps its own copy of the environment. Setting both lets getenv and
    // GetEnvironmentVariable agree; a null value removes the variable here.
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    _putenv_s(name_.c_str(), old_ ? old_->c_str() : "");
    SetEnvironmentVariableA(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

namespace {

// The user's own AppData folder and an empty settings key, for its lifetime.
struct IsolatedRegistry {
    // The folder member is built before this body runs, so AppData is already redirected when the
    // settings go. On destruction the order is the reverse: settings first, then the old AppData.
    explicit IsolatedRegistry(const std::string& appdata) : appdata_folder(appdata) {
        delete_settings();
    }
    ~IsolatedRegistry() { delete_settings(); }
    AppDataFolder appdata_folder;
};

}  // namespace

ScopedAppData::ScopedAppData(const std::string& folder)
    : system_(std::make_shared<AppDataFolder>(folder)) {}

std::string program_file() {
    char self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A result equal to MAX_PATH means the path was cut off, so it is treated like a failure and
    // gives an empty string.
    return n > 0 && n < MAX_PATH ? std::string(self, n) : std::string();
}

IsolatedUser::IsolatedUser()
    : appdata_("APPDATA", dir_.path() + "/appdata"),
      hkcu_("VTAPA_HKCU", dir_.path() + "/hkcu.reg"),
      p1_("http_proxy", std::nullopt),
      p2_("HTTP_PROXY", std::nullopt),
      p3_("https_proxy", std::nullopt),
      p4_("HTTPS_PROXY", std::nullopt),
      p5_("all_proxy", std::nullopt),
      system_(std::make_shared<IsolatedRegistry>(appdata())) {
    std::filesystem::create_directories(data_folder());
}

bool file_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vtapa::test

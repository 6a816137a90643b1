// SPDX-License-Identifier: Apache-2.0
// What Windows itself does in the corners where a stand-in could easily go its own way: the
// order of RegEnumValueA and its buffers that are too small, GetFileVersionInfoA into a
// buffer one byte short, the error numbers of the version calls, the last-error value a
// module's file name leaves. One file built twice:
// against the stand-ins (unit_platform), and against the system's own advapi32 and version
// under Wine (windows_unit_system_calls). Where Wine differs from Windows, the test says so.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "test_support.h"

namespace {

using vtapa::test::IsolatedUser;
using vtapa::test::TempDir;

constexpr const char* kKey = "Software\\Kestrelmont\\Vantorell";

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// A file with a version resource: the library's own.
std::string versioned_file() {
#ifdef _WIN32
    return VTAPA_DLL_FILE;
#else
    char self[MAX_PATH] = {};
    GetModuleFileNameA(LoadLibraryA("VTAPA.DLL"), self, MAX_PATH);
    return self;
#endif
}

// The settings key of an isolated user, open for reading and writing.
class SettingsKey {
  public:
    SettingsKey() {
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    ~SettingsKey() {
        if (key_) RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    void set(const char* name, DWORD type, const std::string& data) const {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 DWORD(data.size())),
                  ERROR_SUCCESS);
    }

  private:
    IsolatedUser user_;
    HKEY key_ = nullptr;
};

TEST(SystemCalls, EnumeratedValuesComeInTheOrderTheyWereMade) {
    const SettingsKey key;
    key.set("zeta", REG_DWORD, std::string("\1\0\0\0", 4));
    key.set("alpha", REG_SZ, std::string("a", 2));
    key.set("mid", REG_BINARY, "\x09\x08");
    key.set("zeta", REG_DWORD, std::string("\3\0\0\0", 4));  // keeps its place

    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[32];
        DWORD name_size = sizeof name;
        const LONG status =
            RegEnumValueA(key.get(), i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(name_size, std::strlen(name));
        names.push_back(name);
    }
    // Windows keeps the order of creation; Wine lists the values by name.
    const std::vector<std::string> made = {"zeta", "alpha", "mid"};
    const std::vector<std::string> by_name = {"alpha", "mid", "zeta"};
    EXPECT_EQ(names, under_wine() ? by_name : made);
}

// A name or data buffer too small gives ERROR_MORE_DATA with the type and the data's size, and
// leaves the name's size as the caller gave it. Where only the data does not fit, neither
// buffer is written; where the name does not fit, what the buffers hold is not defined.
TEST(SystemCalls, EnumerationWithBuffersTooSmall) {
    const SettingsKey key;
    key.set("Test", REG_SZ, std::string("foobar", 7));
    constexpr DWORD kNeeded = 7;
    struct Case {
        const char* what;
        DWORD name_room;
        DWORD data_room;  // 0: no data buffer, the size asked for alone
        LONG status;
        DWORD name_size;  // after the call
        bool untouched;   // the buffers still hold what they held
    } cases[] = {
        {"both fit", 20, 20, ERROR_SUCCESS, 4, false},
        {"both fit exactly", 5, kNeeded, ERROR_SUCCESS, 4, false},
        {"the size alone", 20, 0, ERROR_SUCCESS, 4, false},
        {"data one byte short", 20, kNeeded - 1, ERROR_MORE_DATA, 20, true},
        {"no room for the name's end", 4, 20, ERROR_MORE_DATA, 4, false},
        {"no room for the name", 0, 20, ERROR_MORE_DATA, 0, false},
        {"both short", 2, 2, ERROR_MORE_DATA, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char name[32];
        std::memset(name, 'x', sizeof name);
        BYTE data[32];
        std::memset(data, 'x', sizeof data);
        DWORD name_size = c.name_room;
        DWORD type = 1234;
        DWORD data_size = c.data_room;
        EXPECT_EQ(RegEnumValueA(key.get(), 0, name, &name_size, nullptr, &type,
                                c.data_room ? data : nullptr, &data_size),
                  c.status);
        EXPECT_EQ(name_size, c.name_size);
        EXPECT_EQ(type, DWORD(REG_SZ));
        EXPECT_EQ(data_size, kNeeded);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_STREQ(name, "Test");
            if (c.data_room) {
                EXPECT_STREQ(reinterpret_cast<char*>(data), "foobar");
            }
        }
        if (c.untouched) {
            EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, 'x'));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), sizeof data),
                      std::string(sizeof data, 'x'));
        }
    }
    DWORD name_size = 20;
    EXPECT_EQ(RegEnumValueA(key.get(), 0, nullptr, &name_size, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    char name[20];
    EXPECT_EQ(RegEnumValueA(key.get(), 0, name, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumValueA(key.get(), 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

// A buffer one byte short of the size asked for: the call succeeds with the block cut at its
// end, and the fixed information at its start reads as from the whole block.
TEST(SystemCalls, VersionResourceIntoAShortBufferIsCut) {
    const std::string file = versioned_file();
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> whole(size), cut(size, 0xAB);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, whole.data()));
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size - 1, cut.data())) << GetLastError();
    EXPECT_EQ(cut.back(), 0xAB);

    void* fixed_whole = nullptr;
    void* fixed_cut = nullptr;
    UINT length_whole = 0, length_cut = 0;
    ASSERT_TRUE(VerQueryValueA(whole.data(), "\\", &fixed_whole, &length_whole));
    ASSERT_TRUE(VerQueryValueA(cut.data(), "\\", &fixed_cut, &length_cut));
    ASSERT_EQ(length_cut, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(length_whole, length_cut);
    EXPECT_EQ(std::memcmp(fixed_whole, fixed_cut, sizeof(VS_FIXEDFILEINFO)), 0);
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(fixed_cut)->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(fixed_cut)->dwFileVersionLS, 0x00000005u);

    // A block that has no such part: nothing found, the length 0, the pointer as it was.
    void* untouched = &handle;
    UINT length = 99;
    EXPECT_FALSE(VerQueryValueA(whole.data(), "\\NoSuchPart", &untouched, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(untouched, &handle);
}

// Found, a module's file name leaves the last-error value 0.
TEST(SystemCalls, ModuleFileNameSetsNoErrorOnSuccess) {
    char name[MAX_PATH];
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_GT(GetModuleFileNameA(nullptr, name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
}

TEST(SystemCalls, VersionErrorNumbers) {
    TempDir dir;
    vtapa::test::write_text(dir.file("notes.txt"), "no version here\n");
    struct Case {
        std::string file;
        DWORD error;
    } cases[] = {
        {dir.file("notes.txt"), ERROR_RESOURCE_DATA_NOT_FOUND},  // no resources at all
        {dir.file("absent.dll"), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DWORD handle = 7;
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeA(c.file.c_str(), &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle, 0u);
        unsigned char block[64];
        SetLastError(0);
        EXPECT_FALSE(GetFileVersionInfoA(c.file.c_str(), 0, sizeof block, block));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The application-data folder from the environment, and the path and string helpers.
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "test_support.h"

namespace {

using vtapa::test::ScopedEnv;
using vtapa::test::TempDir;

// Checks the shell-style helpers: which folder SHGetFolderPathA picks from the environment, how
// PathAppendA joins two parts, and what PathRemoveFileSpecA leaves. The tests are mostly tables of
// inputs and expected results, each row run against a fresh MAX_PATH buffer. The folder rows run
// in one temporary folder that keeps what earlier rows created, so a row that expects a missing
// folder must use a name no earlier row makes.
constexpr int kAppDataCreate = CSIDL_APPDATA | CSIDL_FLAG_CREATE;

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One row: the three variables, the folder code asked for and the outcome. expected is compared
// only when ok is true; a failing row has to leave an empty path.
struct FolderCase {
    const char* what;
    std::optional<std::string> appdata, xdg, home;  // below the test's folder; "" = unset
    int folder;
    bool ok;
    std::string expected;  // below the test's folder
};

TEST(Shell, AppDataFolderFromTheEnvironment) {
    TempDir dir;
    ::mkdir((dir.path() + "/app").c_str(), 0700);
    ::mkdir((dir.path() + "/xdg").c_str(), 0700);
    ::mkdir((dir.path() + "/home").c_str(), 0700);
    vtapa::test::write_text(dir.file("plain"), "a file");
    const FolderCase cases[] = {
        {"APPDATA first", "/app", "/xdg", "/home", CSIDL_APPDATA, true, "/app"},
        {"trailing separator dropped", "/app/", std::nullopt, std::nullopt, CSIDL_APPDATA, true,
         "/app"},
        {"XDG when APPDATA unset", std::nullopt, "/xdg", "/home", CSIDL_APPDATA, true, "/xdg"},
        {"empty APPDATA is unset", "", "/xdg", "/home", CSIDL_APPDATA, true, "/xdg"},
        {"HOME last, created", std::nullopt, std::nullopt, "/home", kAppDataCreate, true,
         "/home/.local/share"},
        {"missing without create", "/none", std::nullopt, std::nullopt, CSIDL_APPDATA, false, ""},
        {"missing, created with parents", "/new/a/b", std::nullopt, std::nullopt, kAppDataCreate,
         true, "/new/a/b"},
        {"a regular file", "/plain", "/xdg", std::nullopt, CSIDL_APPDATA, false, ""},
        {"a regular file, even with create", "/plain", std::nullopt, std::nullopt, kAppDataCreate,
         false, ""},
        {"below a regular file", "/plain/sub", std::nullopt, std::nullopt, kAppDataCreate, false,
         ""},
        {"other folder codes", "/app", std::nullopt, std::nullopt, 0x0005, false, ""},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Three states come out: no value for an unset variable, an empty string for one set to
        // nothing, and otherwise a path inside the temporary folder.
        auto under = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            return v->empty() ? "" : dir.path() + *v;
        };
        ScopedEnv appdata("APPDATA", under(c.appdata));
        ScopedEnv xdg("XDG_DATA_HOME", under(c.xdg));
        ScopedEnv home("HOME", under(c.home));
        char path[MAX_PATH];
        // Filled without a NUL, so an empty path after a failure can only come from the call
        // itself writing the terminator.
        std::memset(path, 'x', sizeof path);
        HRESULT hr = SHGetFolderPathA(nullptr, c.folder, nullptr, SHGFP_TYPE_CURRENT, path);
        if (c.ok) {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(std::string(path), dir.path() + c.expected);
            EXPECT_TRUE(is_folder(path));
        } else {
            EXPECT_LT(hr, 0);
            EXPECT_STREQ(path, "");
        }
    }
    // The lookup without the create flag must not have made the folder.
    EXPECT_FALSE(is_folder(dir.path() + "/none"));
}

TEST(Shell, AppDataFolderTooLongForTheBufferFails) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < MAX_PATH) deep += "/abcdefghijklmnopqrstuvwxyz";
    // deep has at least MAX_PATH characters, so it can't fit with its NUL; the create flag is set,
    // yet the folder must not be made either.
    ScopedEnv appdata("APPDATA", deep);
    char path[MAX_PATH];
    EXPECT_LT(SHGetFolderPathA(nullptr, kAppDataCreate, nullptr, 0, path), 0);
    EXPECT_FALSE(is_folder(deep));
}

TEST(Shell, PathAppendJoinsWithOneSlash) {
    struct Case {
        const char* path;
        const char* more;
        const char* expected;
    };
    const Case cases[] = {
        {"/a", "Kestrelmont\\Vantorell\\", "/a/Kestrelmont/Vantorell/"},
        {"/a/", "b", "/a/b"},
        {"/a\\", "\\b", "/a/b"},
        {"/a", "/b//c", "/a/b/c"},
        {"/a/Kestrelmont/Vantorell/", "md5.ktd", "/a/Kestrelmont/Vantorell/md5.ktd"},
        {"/a", "", "/a"},
        {"", "b\\c", "b/c"},
        {"/", "x", "/x"},
    };
    for (const Case& c : cases) {
        char path[MAX_PATH] = {};
        // Copying at most MAX_PATH - 1 characters leaves the zeroed last byte as the terminator.
        std::strncpy(path, c.path, MAX_PATH - 1);
        EXPECT_TRUE(PathAppendA(path, c.more)) << c.path << " + " << c.more;
        EXPECT_STREQ(path, c.expected) << c.path << " + " << c.more;
    }
}

TEST(Shell, PathAppendThatWouldNotFitLeavesThePath) {
    char path[MAX_PATH] = {};
    // MAX_PATH - 5 characters: with the slash and "four" the NUL has no room, while with the slash
    // and "abc" it takes the last byte.
    std::string base(MAX_PATH - 5, 'p');
    std::memcpy(path, base.c_str(), base.size() + 1);
    EXPECT_FALSE(PathAppendA(path, "four"));  // base + '/' + 4 = MAX_PATH characters
    EXPECT_EQ(std::string(path), base);
    EXPECT_TRUE(PathAppendA(path, "abc"));  // MAX_PATH - 1 characters fit
    EXPECT_EQ(std::strlen(path), MAX_PATH - 1);
    EXPECT_FALSE(PathAppendA(nullptr, "x"));
}

TEST(Shell, PathRemoveFileSpecRemovesTheLastElement) {
    struct Case {
        const char* path;
        BOOL result;
        const char* expected;
    };
    // A trailing separator counts as the last element by itself, so /x/lib/ loses only the slash.
    // The root is kept, and FALSE means the path did not change.
    const Case cases[] = {
        {"/x/lib/libvtapa.so", TRUE, "/x/lib"},
        {"/x/lib/", TRUE, "/x/lib"},
        {"C:\\dir\\vtapa.dll", TRUE, "C:\\dir"},
        {"/file", TRUE, "/"},
        {"/", FALSE, "/"},
        {"file", TRUE, ""},
        {"", FALSE, ""},
    };
    for (const Case& c : cases) {
        char path[MAX_PATH] = {};
        std::strncpy(path, c.path, MAX_PATH - 1);
        EXPECT_EQ(PathRemoveFileSpecA(path), c.result) << c.path;
        EXPECT_STREQ(path, c.expected) << c.path;
    }
}

}  // namespace

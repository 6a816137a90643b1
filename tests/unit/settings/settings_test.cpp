// SPDX-License-Identifier: Apache-2.0
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setting_value.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::IsolatedUser;

// Braced byte lists read as vectors.
void set_value(const char* name, DWORD type, const std::vector<std::uint8_t>& data) {
    test::set_setting(name, type, data);
}

// Counts the terminating zero, as registry strings do: "0123456789abcde" has 15 characters and
// gives 16 bytes, so that case has an acceptable length and fails by its type alone.
std::vector<std::uint8_t> bytes_of(const char* text) {
    return {text, text + std::strlen(text) + 1};
}

TEST(StoreMask, ReadsOnlyBinaryValuesOfAtMostSixteenBytes) {
    struct Case {
        const char* what;
        DWORD type;
        std::vector<std::uint8_t> data;
        int result;
    } cases[] = {
        {"binary 16", REG_BINARY, std::vector<std::uint8_t>(16, 0xAB), 1},
        {"binary 10 fills the first bytes", REG_BINARY, std::vector<std::uint8_t>(10, 0xCD), 1},
        {"binary 17 is too long", REG_BINARY, std::vector<std::uint8_t>(17, 0x01), 0},
        {"dword", REG_DWORD, {1, 0, 0, 0}, 0},
        {"string", REG_SZ, bytes_of("0123456789abcde"), 0},
    };
    for (const auto& c : cases) {
        // A new user for each case, so that no "cache" value is left over from the case before.
        IsolatedUser user;
        set_value("cache", c.type, c.data);
        std::uint8_t mask[16] = {};
        EXPECT_EQ(read_store_mask(mask), c.result) << c.what;
        if (c.result == 1) {
            // Compares as many bytes as were stored: for the 10-byte value the last 6 bytes of the
            // mask are not looked at.
            EXPECT_EQ(0, std::memcmp(mask, c.data.data(), c.data.size())) << c.what;
        }
    }
}

TEST(StoreMask, MissingKeyIsCreatedEmptyAndReadsAsNoMask) {
    IsolatedUser user;
    std::uint8_t mask[16] = {};
    EXPECT_EQ(read_store_mask(mask), 0);
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_READ, &key), 0);
    DWORD type = 0, size = 0;
    // Passing no data buffer asks for type and size only. The nonzero result means that reading
    // the mask left no "cache" value behind.
    EXPECT_NE(RegQueryValueExA(key, "cache", nullptr, &type, nullptr, &size), 0);
    RegCloseKey(key);
}

TEST(SharedSettings, DefaultsApplyUnlessTheValueHasTheRightTypeAndLength) {
    IsolatedUser user;
    EXPECT_EQ(setting_message_mask(), default_message_mask());
    EXPECT_EQ(setting_data_file_key(), default_data_file_key());
    EXPECT_EQ(setting_intranet_key_text(), default_intranet_key_text());
    EXPECT_EQ(std::strlen(default_intranet_key_text()), 11u);

    // One byte short of the 16 that are accepted further down.
    set_value("msgmask", REG_BINARY, std::vector<std::uint8_t>(15, 7));  // wrong length
    set_value("datakey", REG_DWORD, {1, 2, 3, 4});                       // wrong type
    set_value("intrakeytext", REG_SZ, bytes_of("tooshort"));             // wrong length
    EXPECT_EQ(setting_message_mask(), default_message_mask());
    EXPECT_EQ(setting_data_file_key(), default_data_file_key());
    EXPECT_EQ(setting_intranet_key_text(), default_intranet_key_text());

    set_value("msgmask", REG_BINARY, std::vector<std::uint8_t>(16, 7));
    set_value("datakey", REG_BINARY, std::vector<std::uint8_t>(56, 9));
    // 11 characters and the zero make 12 bytes, while "tooshort" above makes 9. The value read
    // back has no zero.
    set_value("intrakeytext", REG_SZ, bytes_of("ElevenChars"));
    MessageMask mask;
    mask.fill(7);
    DataFileKey key;
    key.fill(9);
    EXPECT_EQ(setting_message_mask(), mask);
    EXPECT_EQ(setting_data_file_key(), key);
    EXPECT_EQ(setting_intranet_key_text(), "ElevenChars");
}

TEST(DataFolder, PathsFollowTheApplicationDataFolder) {
    IsolatedUser user;
    auto folder = data_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(test::slashed(*folder), test::slashed(user.data_folder()));
    EXPECT_EQ(test::slashed(data_file("md5.ktd").value_or("")),
              test::slashed(user.data_folder() + "md5.ktd"));
}

TEST(DataFolder, CreatedOnlyWhenAsked) {
    IsolatedUser user;
    test::TempDir other;
    test::ScopedAppData appdata(other.path());
    EXPECT_FALSE(test::file_exists(other.path() + "/Kestrelmont"));
    auto made = create_data_folder();
    ASSERT_TRUE(made);
    EXPECT_EQ(test::slashed(*made), test::slashed(other.path() + "/Kestrelmont/Vantorell/"));
    EXPECT_TRUE(test::file_exists(*made));
}

TEST(DataFolder, UnavailableWhenTheApplicationDataFolderIsAFile) {
    IsolatedUser user;
    test::write_text(user.root() + "/plain", "x");
    test::ScopedAppData appdata(user.root() + "/plain");
    EXPECT_FALSE(data_folder());
    EXPECT_FALSE(create_data_folder());
}

TEST(LibraryFolder, IsTheFolderOfTheFileThisCodeWasLoadedFrom) {
    // Linked statically, the library's own file is this test program.
    std::string expected = test::slashed(test::program_file());
    ASSERT_FALSE(expected.empty());
    expected = expected.substr(0, expected.find_last_of('/') + 1);
    EXPECT_EQ(test::slashed(library_folder()), expected);
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Site identifiers, directory files and registry values for the directory tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "directory/data_file.h"
#include "platform/win32.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"

namespace vtapa::test {

// Supplies the directory tests with fixed site identifiers and with helpers that build data files,
// the version record and registry values. Directory text goes through encode, which applies the
// masked or the encrypted form, and write_data_file puts the bytes in the isolated user's data
// folder. Registry data is prepared by dword_bytes or string_bytes and stored by
// set_registry_value under the current user.
inline const std::string kSite1 = "{11111111-AAAA-4BBB-8CCC-111111111111}";
// As long as kSite1, 38 characters; tests that swap one for the other count on the file size
// staying the same.
inline const std::string kSite2 = "{22222222-aaaa-4bbb-8ccc-222222222222}";
inline const std::string kSite3 = "{33333333-AAAA-4BBB-8CCC-333333333333}";

enum class Form { kMasked, kEncrypted };
inline const char* form_name(Form f) {
    return f == Form::kMasked ? "masked" : "encrypted";
}

// The two forms use different built-in secrets: the message mask for one, the data file key for
// the other.
inline std::vector<std::uint8_t> encode(std::string_view text, Form form) {
    return form == Form::kMasked ? encode_masked(text, default_message_mask())
                                 : encode_encrypted(text, default_data_file_key());
}

// Writes a data file of the isolated user's data folder in the given form, with the
// built-in keys.
inline void write_data_file(const IsolatedUser& user, const std::string& name,
                            std::string_view text, Form form) {
    write_all(user.data_file(name), encode(text, form));
}

// The record is four little-endian bytes: 0x01021001 is stored as 01 10 02 01.
inline void write_version(const IsolatedUser& user, std::uint32_t version) {
    std::vector<std::uint8_t> b(4);
    store_u32le(b.data(), version);
    write_all(user.data_file("kt.ini"), b);
}

inline void set_registry_value(const char* key_path, const char* name, DWORD type,
                               const std::vector<std::uint8_t>& data) {
    HKEY key = nullptr;
    // Opens the key if it exists and creates it if not, so several values can be set under one
    // path.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
    RegCloseKey(key);
}

inline std::vector<std::uint8_t> dword_bytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    store_u32le(b.data(), v);
    return b;
}

// The terminating zero is part of the data, as REG_SZ expects: "1" becomes 31 00.
inline std::vector<std::uint8_t> string_bytes(const char* text) {
    return {text, text + std::char_traits<char>::length(text) + 1};
}

}  // namespace vtapa::test

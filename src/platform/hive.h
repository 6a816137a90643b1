// SPDX-License-Identifier: Apache-2.0
// The registry hive file: REGEDIT4 text as the registry editor exports it, read and written.
#pragma once

#include <optional>

#include "base/file_stamp.h"

namespace vtapa::hive {

// What tells one state of the current user's settings under HKEY_CURRENT_USER\key from
// another: the stamp of the hive file here, the key's last change on Windows, where the
// registry is the system's; nullopt when there is no hive file (or no key).
std::optional<FileStamp> settings_stamp(const char* key);

}  // namespace vtapa::hive

#ifdef _WIN32

#include <string>

namespace vtapa::hive {

// On Windows the settings are the system's registry: the name of the current user's root
// key for where a hive file would be named, and always whole.
std::string hive_path();
bool hive_file_whole();

}  // namespace vtapa::hive

#else

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_types.h"
#include "platform/types.h"

namespace vtapa::hive {

struct Value {
    std::string name;  // empty for the key's default value
    DWORD type = 0;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string path;  // full name as in the file: "HKEY_CURRENT_USER\Software\..."
    std::vector<Value> values;
};

struct Hive {
    std::vector<Key> keys;
    // False when some part of the text could not be read: the keys hold what could, and the
    // text must not be replaced by a rewrite of them.
    bool complete = true;
};

// Reads hive text (CRLF or LF line ends).
Hive parse(std::string_view text);

// The hive as REGEDIT4 text with CRLF line ends.
std::string write(const Hive& hive);

// One value as the text writes it ("flags"=dword:00002141), long hex wrapped; every line
// ends in eol.
std::string format_value(const Value& value, std::string_view eol = "\r\n");

// The hive file of the current user, from the environment; empty when none can be named.
std::string hive_path();

// False when the hive file exists but cannot be read whole (unreadable, not a regular file,
// too large, or text that does not parse): the registry then changes nothing in it. Reads
// only.
bool hive_file_whole();

// Key and value names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

Key* find_key(Hive& hive, std::string_view path);
Value* find_value(Key& key, std::string_view name);

// Whether a name can be kept in the text: value names hold no line breaks or NULs; key
// paths are elements of 1 to 255 characters without line breaks, NULs or ']'.
bool valid_value_name(std::string_view name);
bool valid_key_path(std::string_view path);

}  // namespace vtapa::hive

#endif  // _WIN32

// SPDX-License-Identifier: Apache-2.0
// How the client commands report: texts from data files shown safely, and the one JSON
// object of --json (verdict, result, error code and its name, site identifier, site
// information, and what a command adds).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vtapa::tool {

// Keys in the order they are set, so every answer of a command reads the same.
using Json = nlohmann::ordered_json;

// A text for the terminal: well-formed UTF-8 stays; control characters (C0, DEL and C1,
// also as UTF-8) and bytes that are not UTF-8 become '?', so a data file cannot drive the
// terminal.
std::string printable(std::string_view s);

// A text as a JSON string: well-formed UTF-8 as it is; a byte that is not part of it is
// taken as the Latin-1 character of its value (the 8-bit texts of the data files), except
// 0x80 to 0x9F, which become U+FFFD. The result is always valid UTF-8.
Json json_text(std::string_view s);
// null for an empty text.
Json json_text_or_null(std::string_view s);

// True when s is well-formed UTF-8 throughout (no overlong form, no surrogate, nothing
// above U+10FFFF).
bool well_formed_utf8(std::string_view s);

struct Report {
    std::string_view verdict;
    int result = 0;
    unsigned error_code = 0;  // 0: none
    std::string_view error_name;
    std::string_view error_meaning;
    std::string_view site_identifier;
    std::string_view site_information;
};

// The report's fields in their fixed order; a command may add fields after them.
Json report_json(const Report& report);

// Prints a JSON value on one line of standard output.
void print_json(const Json& value);

// Removes flag from args; true when it was there.
bool take_flag(std::vector<std::string>& args, std::string_view flag);
// Removes "--json" from args; true when it was there.
bool take_json_flag(std::vector<std::string>& args);

}  // namespace vtapa::tool

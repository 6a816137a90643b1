// How the client commands report: texts from data files shown safely, and the one JSON
// object of --json (verdict, result, error code and its name, site identifier, site
// information).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtapa::tool {

// Control characters as '?', so a data file cannot drive the terminal.
std::string printable(std::string_view s);
// A JSON string literal; bytes outside printable ASCII are escaped (taken as Latin-1).
std::string json_string(std::string_view s);
// null for an empty text.
std::string json_or_null(std::string_view s);

struct Report {
    std::string_view verdict;
    int result = 0;
    unsigned error_code = 0;  // 0: none
    std::string_view error_name;
    std::string_view error_meaning;
    std::string_view site_identifier;
    std::string_view site_information;
};

// Prints the report as one JSON object on one line.
void print_json(const Report& report);

// Removes "--json" from args; true when it was there.
bool take_json_flag(std::vector<std::string>& args);

}  // namespace vtapa::tool

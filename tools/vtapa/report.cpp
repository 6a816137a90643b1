#include "report.h"

#include <algorithm>
#include <cstdio>

namespace vtapa::tool {

std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_or_null(std::string_view s) {
    return s.empty() ? "null" : json_string(s);
}

void print_json(const Report& r) {
    std::string code = "null";
    if (r.error_code != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", r.error_code);
        code = json_string(hex);
    }
    std::printf(
        "{\"verdict\":%s,\"result\":%d,\"error_code\":%s,\"error_name\":%s,\"error_meaning\":%s,"
        "\"site_identifier\":%s,\"site_information\":%s}\n",
        json_string(r.verdict).c_str(), r.result, code.c_str(), json_or_null(r.error_name).c_str(),
        json_or_null(r.error_meaning).c_str(), json_or_null(r.site_identifier).c_str(),
        json_or_null(r.site_information).c_str());
}

bool take_json_flag(std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--json");
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

}  // namespace vtapa::tool

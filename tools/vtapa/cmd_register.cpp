// vtapa register URL: registers this client at the site behind URL through the export.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "command.h"
#include "vtapa.h"
#include "wapa/exchange_codes.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "register";

// Texts from the directory are shown with control characters as '?', so a data file cannot
// drive the terminal.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// A JSON string; bytes outside ASCII are taken as Latin-1.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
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

int run_register(const std::vector<std::string>& args) {
    bool json = false;
    const std::string* url = nullptr;
    for (const std::string& a : args) {
        if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error(kName, "unknown option " + a);
        } else if (url) {
            return usage_error(kName, "takes one URL");
        } else {
            url = &a;
        }
    }
    if (!url) return usage_error(kName, "takes one URL");

    char site_id[1024] = {};
    char site_info[4096] = {};
    // Only a failure's code means anything; clear what was there before.
    SetLastError(0);
    const int result = KTApaRegister2(url->c_str(), site_id, site_info);
    const unsigned code = result != 0 ? GetLastError() : 0;
    const ExchangeCode* known = code ? find_exchange_code(code) : nullptr;
    const std::string_view id(site_id, strnlen(site_id, sizeof site_id - 1));
    const std::string_view info(site_info, strnlen(site_info, sizeof site_info - 1));
    const char* verdict = result == 0 ? "registered" : "failed";

    if (json) {
        char code_text[16] = {};
        if (code) std::snprintf(code_text, sizeof code_text, "0x%08X", code);
        std::printf(
            "{\"verdict\":%s,\"result\":%d,\"error_code\":%s,\"error_name\":%s,"
            "\"error_meaning\":%s,\"site_identifier\":%s,\"site_information\":%s}\n",
            json_string(verdict).c_str(), result, json_or_null(code_text).c_str(),
            json_or_null(known ? known->name : "").c_str(),
            json_or_null(known ? known->meaning : "").c_str(), json_or_null(id).c_str(),
            json_or_null(info).c_str());
    } else {
        if (result == 0) {
            std::printf("%s\n", verdict);
        } else if (known) {
            std::printf("failed: error 0x%08X %s: %s\n", code, known->name, known->meaning);
        } else if (code) {
            std::printf("failed: error 0x%08X, left by a system function\n", code);
        } else {
            std::printf(
                "failed, no error code: this client's key files are missing or damaged (run: "
                "vtapa generate), the site's key in the directory is damaged, or the URL is "
                "unusable (too long, too short, or with a line break)\n");
        }
        if (!id.empty()) {
            std::printf("site identifier: %s\n", printable(id).c_str());
            std::printf("site information: %s\n", printable(info).c_str());
        }
    }
    return result == 0 ? kOk : kFailed;
}

const Command register_command{
    kName, "register this client at the site behind a URL",
    "usage: vtapa register [--json] URL\n\n"
    "Calls KTApaRegister2 for URL: finds the site in the server directory (or the intranet\n"
    "directory), sends this client's public key to the site's server on port 7034, hands it\n"
    "a fresh shared secret and, once the server confirms, appends a site record to the site\n"
    "list. Prints \"registered\", or \"failed: \" with the error code in hexadecimal, its\n"
    "name and what it means; then, for a site found in a directory, \"site identifier: ...\"\n"
    "and \"site information: ...\".\n\n"
    "--json prints one JSON object instead: verdict (\"registered\" or \"failed\"), result\n"
    "(0 or -1), error_code (\"0xC002025F\" or null), error_name, error_meaning,\n"
    "site_identifier, site_information (null where there is none).\n\n"
    "Exit status: 0 registered; 1 not registered; 2 usage error.\n",
    run_register};

}  // namespace
}  // namespace vtapa::tool

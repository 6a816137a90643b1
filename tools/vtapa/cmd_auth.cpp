// vtapa auth URL: authenticates the site behind URL through the library's export.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "command.h"
#include "vtapa.h"
#include "wapa/exchange_codes.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "auth";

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

const char* verdict(int result) {
    switch (result) {
        case 1:
            return "authenticated";
        case 2:
            return "not registered";
        case 3:
            return "mismatch";
        case 0:
            return "not taking part";
        default:
            return "failed";
    }
}

int run_auth(const std::vector<std::string>& args) {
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
    const int result = KTApaAuthenticate2(url->c_str(), site_id, site_info);
    const unsigned code = result == -1 ? GetLastError() : 0;
    const ExchangeCode* known = code ? find_exchange_code(code) : nullptr;
    const std::string_view id(site_id, strnlen(site_id, sizeof site_id - 1));
    const std::string_view info(site_info, strnlen(site_info, sizeof site_info - 1));

    if (json) {
        char code_text[16] = {};
        if (code) std::snprintf(code_text, sizeof code_text, "0x%08X", code);
        std::printf(
            "{\"verdict\":%s,\"result\":%d,\"error_code\":%s,\"error_name\":%s,"
            "\"error_meaning\":%s,\"site_identifier\":%s,\"site_information\":%s}\n",
            json_string(verdict(result)).c_str(), result, json_or_null(code_text).c_str(),
            json_or_null(known ? known->name : "").c_str(),
            json_or_null(known ? known->meaning : "").c_str(), json_or_null(id).c_str(),
            json_or_null(info).c_str());
    } else {
        if (result != -1) {
            std::printf("%s\n", verdict(result));
        } else if (known) {
            std::printf("failed: error 0x%08X %s: %s\n", code, known->name, known->meaning);
        } else if (code) {
            std::printf("failed: error 0x%08X, left by a system function\n", code);
        } else {
            std::printf(
                "failed, no error code: this client's key files are missing or damaged (run: "
                "vtapa generate), the site's key in the directory is damaged, or the URL is "
                "too long\n");
        }
        if (!id.empty()) {
            std::printf("site identifier: %s\n", printable(id).c_str());
            std::printf("site information: %s\n", printable(info).c_str());
        }
    }
    return result == 1 ? kOk : kFailed;
}

const Command auth_command{
    kName, "authenticate the site behind a URL",
    "usage: vtapa auth [--json] URL\n\n"
    "Calls KTApaAuthenticate2 for URL: finds the site in the server directory (or the\n"
    "intranet directory), and has the site's server prove on port 7033 that it knows the\n"
    "secret this client gave it at registration. Prints the verdict:\n"
    "  authenticated     the server gave back the secret of this client's site record\n"
    "  not registered    the site takes part, but this client holds no valid registration\n"
    "                    for it (see: vtapa register)\n"
    "  mismatch          the server's answer does not match the site record\n"
    "  not taking part   the site is in no directory, or its server declined\n"
    "  failed: ...       the error code in hexadecimal, its name and what it means\n"
    "then, for a site found in a directory, \"site identifier: ...\" and \"site information:\n"
    "...\".\n\n"
    "--json prints one JSON object instead: verdict, result (1, 2, 3, 0 or -1), error_code\n"
    "(\"0xC00201F9\" or null), error_name, error_meaning, site_identifier, site_information\n"
    "(null where there is none).\n\n"
    "Exit status: 0 authenticated; 1 any other verdict; 2 usage error.\n",
    run_auth};

}  // namespace
}  // namespace vtapa::tool

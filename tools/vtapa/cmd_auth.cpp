// vtapa auth URL: authenticates the site behind URL through the library's export.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "command.h"
#include "report.h"
#include "vtapa.h"
#include "wapa/exchange_codes.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "auth";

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
    std::vector<std::string> rest = args;
    const bool json = take_json_flag(rest);
    if (rest.size() != 1) return usage_error(kName, "takes one URL");
    if (!rest[0].empty() && rest[0][0] == '-')
        return usage_error(kName, "unknown option " + rest[0]);
    const std::string& url = rest[0];

    char site_id[1024] = {};
    char site_info[4096] = {};
    // Only a failure's code means anything; clear what was there before.
    SetLastError(0);
    const int result = KTApaAuthenticate2(url.c_str(), site_id, site_info);
    const unsigned code = result == -1 ? GetLastError() : 0;
    const ExchangeCode* known = code ? find_exchange_code(code) : nullptr;
    const std::string_view id(site_id, strnlen(site_id, sizeof site_id - 1));
    const std::string_view info(site_info, strnlen(site_info, sizeof site_info - 1));

    if (json) {
        print_json({verdict(result), result, code, known ? known->name : "",
                    known ? known->meaning : "", id, info});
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

// vtapa register URL: registers this client at the site behind URL through the export.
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

constexpr const char* kName = "register";

int run_register(const std::vector<std::string>& args) {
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
    const int result = KTApaRegister2(url.c_str(), site_id, site_info);
    const unsigned code = result != 0 ? GetLastError() : 0;
    const ExchangeCode* known = code ? find_exchange_code(code) : nullptr;
    const std::string_view id(site_id, strnlen(site_id, sizeof site_id - 1));
    const std::string_view info(site_info, strnlen(site_info, sizeof site_info - 1));
    const char* verdict = result == 0 ? "registered" : "failed";

    if (json) {
        print_json({verdict, result, code, known ? known->name : "", known ? known->meaning : "",
                    id, info});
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

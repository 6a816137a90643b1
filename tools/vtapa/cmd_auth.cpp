// vtapa auth URL: authenticates the site behind URL through the library's export.
#include <string>
#include <vector>

#include "command.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"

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

bool auth_failed(int result) {
    return result == -1;
}

int run_auth(const std::vector<std::string>& args) {
    UrlArgs a;
    int status = kUsage;
    if (!parse_url_args(kName, args, a, status)) return status;
    const ExchangeCall call = call_exchange(&KTApaAuthenticate2, a.url, &auth_failed);
    print_exchange(call, a.json, verdict(call.result), auth_failed(call.result),
                   "failed, no error code: this client's key files are missing or damaged (run: "
                   "vtapa generate), the site's key in the directory is damaged, or the URL is "
                   "too long");
    return call.result == 1 ? kOk : kFailed;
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

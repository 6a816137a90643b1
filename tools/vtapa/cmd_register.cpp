// vtapa register URL: registers this client at the site behind URL through the export.
#include <string>
#include <vector>

#include "command.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// Registers this client at one site and turns the result into printed text and an exit status. The
// arguments become a URL and a choice of JSON output, the URL goes through call_exchange to
// KTApaRegister2, and print_exchange reports what came back. One predicate decides failure for the
// call helper, the printed verdict and the exit status alike, so the three agree. No state is kept
// here between runs.
constexpr const char* kName = "register";

// Any result other than VTAPA_OK counts as a failure, whatever its value. It is a plain function
// because call_exchange takes its address.
bool register_failed(int result) {
    return result != VTAPA_OK;
}

int run_register(const std::vector<std::string>& args) {
    UrlArgs a;
    int status = kUsage;
    // When parsing ends the command, status is the exit status to return; it starts as kUsage, so
    // a parser that leaves it alone ends in a usage error.
    if (!parse_url_args(kName, args, a, status)) return status;
    const ExchangeCall call = call_exchange(&KTApaRegister2, a.url, &register_failed);
    const bool failed = register_failed(call.result);
    const Outcome outcome{failed ? "failed" : "registered", failed, nullptr,
                          "the site's key in the directory is damaged, or the URL is unusable "
                          "(too long, too short, or with a line break)"};
    print_exchange(kName, call, a.json, outcome);
    return failed ? kFailed : kOk;
}

const Command register_command{
    kName, "register this client at the site behind a URL",
    "usage: vtapa register [--json] URL\n\n"
    "Calls KTApaRegister2 for URL: finds the site in the server directory (or the intranet\n"
    "directory), sends this client's public key to the site's server on port 7034, hands it\n"
    "a fresh shared secret and, once the server confirms, appends a site record to the site\n"
    "list. Prints \"registered\", or \"failed: \" with the error code in hexadecimal, its\n"
    "name and what it means (without a code: what is wrong with this client's identity in\n"
    "the data folder); then, for a site found in a directory, \"site identifier: ...\" and\n"
    "\"site information: ...\". A note on standard error says when the data folder's\n"
    "\"sudatprk.ktd\" is missing or unusable.\n\n"
    "--json prints one JSON object instead: verdict (\"registered\" or \"failed\"), result\n"
    "(0 or -1), error_code (\"0xC002025F\" or null), error_name, error_meaning,\n"
    "site_identifier, site_information (null where there is none).\n\n"
    "Exit status: 0 registered; 1 not registered; 2 usage error.\n",
    run_register};

}  // namespace
}  // namespace vtapa::tool

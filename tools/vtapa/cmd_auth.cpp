// SPDX-License-Identifier: Apache-2.0
// vtapa auth URL: authenticates the site behind URL through the library's export.
#include <string>
#include <vector>

#include "command.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// Implements the auth command: it parses the arguments, makes one KTApaAuthenticate2 call through
// call_exchange, and turns the numeric result into a verdict word, an explanation and an exit
// status. The same call result feeds both the printed report and the exit status, so the two
// cannot disagree about success.
constexpr const char* kName = "auth";

// Maps a result to the word the help text lists for it. The default branch takes VTAPA_FAILED and
// also a value that has no case here, so the returned pointer is never null.
const char* verdict(int result) {
    switch (result) {
        case VTAPA_AUTH_AUTHENTICATED:
            return "authenticated";
        case VTAPA_AUTH_NOT_REGISTERED:
            return "not registered";
        case VTAPA_AUTH_MISMATCH:
            return "mismatch";
        case VTAPA_AUTH_NOT_TAKING_PART:
            return "not taking part";
        default:
            return "failed";
    }
}

// Only VTAPA_FAILED counts as a failed call; a mismatch or an unregistered site is a completed
// answer. call_exchange gets this same test as a callback, which keeps its idea of failure equal
// to the one in the outcome below.
bool auth_failed(int result) {
    return result == VTAPA_FAILED;
}

int run_auth(const std::vector<std::string>& args) {
    UrlArgs a;
    int status = kUsage;
    // Starting status at kUsage means that a parse which stops without setting it still exits as a
    // usage error.
    if (!parse_url_args(kName, args, a, status)) return status;
    const ExchangeCall call = call_exchange(&KTApaAuthenticate2, a.url, &auth_failed);
    // The long explanation goes with a mismatch alone; each other verdict passes nullptr in its
    // place.
    const Outcome outcome{
        verdict(call.result), auth_failed(call.result),
        call.result == VTAPA_AUTH_MISMATCH
            ? "the server at the site's address gave back a secret other than this client's, "
              "a wrong proof: it has not proven it is the site's server (it may be an impostor, "
              "or this client's record of the site is stale: see vtapa records)"
            : nullptr,
        "the site's key in the directory is damaged, or the URL is too long"};
    print_exchange(kName, call, a.json, outcome);
    // A completed exchange is not enough for kOk: "not registered" and "not taking part" exit with
    // kFailed too, so a script can test the status alone.
    return call.result == VTAPA_AUTH_AUTHENTICATED ? kOk : kFailed;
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
    "  mismatch: ...     the server's answer does not match the site record: a wrong proof\n"
    "  not taking part   the site is in no directory, or its server declined\n"
    "  failed: ...       the error code in hexadecimal, its name and what it means; a server\n"
    "                    at the site's address that does not prove it is the site's server\n"
    "                    is named as such. Without a code: what is wrong with this client's\n"
    "                    identity in the data folder (\"run `vtapa generate`\")\n"
    "then, for a site found in a directory, \"site identifier: ...\" and \"site information:\n"
    "...\". A note on standard error says when the data folder's \"sudatprk.ktd\" is missing\n"
    "or unusable, since no server can then prove itself.\n\n"
    "--json prints one JSON object instead: verdict, result (1, 2, 3, 0 or -1), error_code\n"
    "(\"0xC00201F9\" or null), error_name, error_meaning (for a failure without a code, what\n"
    "the data folder shows), site_identifier, site_information (null where there is none).\n\n"
    "Exit status: 0 authenticated; 1 any other verdict; 2 usage error.\n",
    run_auth};

}  // namespace
}  // namespace vtapa::tool

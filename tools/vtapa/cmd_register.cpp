// SPDX-License-Identifier: Apache-2.0
// vtapa register URL: registers this client at the site behind URL through the export.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "report.h"
#include "settings/data_folder.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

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

// The site list as it is before the registration; empty when it cannot be read (the
// export then says why).
SiteList records_now() {
    SiteList list;
    auto folder = data_folder();
    ClientKey client;
    if (folder &&
        load_client_key(*folder, ClientKeyUse::kAuthentication, client) == ClientKeyStatus::kOk)
        load_site_list(list, *client.key);
    return list;
}

// Registration appends a record, and authentication uses the first that fits: a record the
// client held already for the site keeps being used, the new one not.
void warn_of_older_record(const SiteList& before, const std::string& url,
                          const std::string& site_id) {
    const SiteRecord* old = choose_site_record(before, url, site_id);
    if (!old) return;
    std::fprintf(stderr,
                 "vtapa %s: warning: this client already held a site record for %s (client %s, "
                 "registered under %s); authentication keeps using that one, not the new one. "
                 "To use a fresh registration: vtapa records remove %s, then vtapa register "
                 "%s\n",
                 kName, printable(site_id).c_str(), printable(old->client_id).c_str(),
                 printable(old->url).c_str(), printable(old->site_id).c_str(),
                 printable(url).c_str());
}

int run_register(const std::vector<std::string>& args) {
    UrlArgs a;
    int status = kUsage;
    if (!parse_url_args(kName, args, a, status)) return status;
    const SiteList before = records_now();
    const ExchangeCall call = call_exchange(&KTApaRegister2, a.url, &register_failed);
    const bool failed = register_failed(call.result);
    if (!failed && !call.site_identifier.empty())
        warn_of_older_record(before, a.url, call.site_identifier);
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
    "\"sudatprk.ktd\" is missing or unusable, and a warning when this client already held a\n"
    "record for the site: authentication uses the first record that fits, so the new one is\n"
    "not used until the old one is removed (vtapa records remove SITE-ID, then register\n"
    "again).\n\n"
    "--json prints one JSON object instead: verdict (\"registered\" or \"failed\"), result\n"
    "(0 or -1), error_code (\"0xC002025F\" or null), error_name, error_meaning,\n"
    "site_identifier, site_information (null where there is none).\n\n"
    "Exit status: 0 registered; 1 not registered; 2 usage error.\n",
    run_register};

}  // namespace
}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// vtapa records: this client's site records, listed without their shared secrets, and a
// stale one removed through the library's own removal (locked, rewritten whole).
#include <strings.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_layer.h"
#include "command.h"
#include "diagnosis.h"
#include "report.h"
#include "settings/data_folder.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "records";

// The site list opened with the client key, or the failure's status.
int load_records(SiteList& list) {
    auto folder = data_folder();
    ClientKey client;
    if (!folder ||
        load_client_key(*folder, ClientKeyUse::kAuthentication, client) != ClientKeyStatus::kOk)
        return failure(kName, identity_problem());
    if (!read_regular_file(*folder + kSiteListName, 1))
        return failure(kName, "there is no site list in " + *folder + " (run: vtapa generate)");
    load_site_list(list, *client.key);
    return kOk;
}

std::string record_line(const SiteRecord& r) {
    return printable(r.site_id) + "\t" + printable(r.url) + "\t" + printable(r.client_id);
}

int run_list(const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error(kName, "list takes no arguments");
    SiteList list;
    if (int status = load_records(list); status != kOk) return status;
    for (const SiteRecord& r : list) std::printf("%s\n", record_line(r).c_str());
    return kOk;
}

bool names_record(const SiteRecord& r, const std::string& which) {
    if (!which.empty() && which[0] == '{')
        return r.site_id.size() == which.size() &&
               ::strcasecmp(r.site_id.c_str(), which.c_str()) == 0;
    return r.url == which;
}

// Removes the one record r. The removal takes the four lines from where the text it is
// given occurs, and that text must occur once: the site identifier, URL and client
// identifier lines together name one record even when a site was registered twice. A
// list written with other line ends falls back to the site identifier alone.
bool remove_record(const SiteRecord& r) {
    const std::string lines = r.site_id + "\n" + r.url + "\n" + r.client_id;
    return remove_site_record(lines.c_str()) == 1 || remove_site_record(r.site_id.c_str()) == 1;
}

int run_remove(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error(kName, "remove takes one SITE-ID or URL");
    const std::string& which = args[0];
    SiteList list;
    if (int status = load_records(list); status != kOk) return status;
    int removed = 0;
    for (const SiteRecord& r : list) {
        if (!names_record(r, which)) continue;
        if (!remove_record(r)) {
            std::string why = identity_problem(ClientKeyUse::kRemoveRecord);
            if (why.empty())
                why =
                    "the site list holds it in another form than registration writes, or "
                    "could not be rewritten";
            return failure(kName, "the record " + record_line(r) + " could not be removed: " + why);
        }
        std::printf("removed\t%s\n", record_line(r).c_str());
        ++removed;
    }
    if (removed == 0)
        return failure(kName, "no site record " +
                                  std::string(which[0] == '{' ? "of the site " : "with the URL ") +
                                  printable(which) + " (see: vtapa records list)");
    return kOk;
}

int run_records(const std::vector<std::string>& args) {
    if (args.empty()) return run_list(args);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "list") return run_list(rest);
    if (args[0] == "remove") return run_remove(rest);
    return usage_error(kName, "unknown action \"" + args[0] + "\" (list or remove)");
}

const Command records_command{
    kName, "list this client's site records, or remove a stale one",
    "usage: vtapa records [list]\n"
    "       vtapa records remove SITE-ID|URL\n\n"
    "list (the default) opens the site list with the client key and prints one line per\n"
    "site record, in file order: site identifier, site URL and client identifier, separated\n"
    "by tabs. Shared secrets are never printed. A list that does not open, or holds no\n"
    "valid record, prints nothing.\n\n"
    "remove takes away every record of the site SITE-ID (a braced GUID, in any case), or\n"
    "every record registered under exactly URL, and prints \"removed\" with each one. The\n"
    "list is rewritten whole under its lock, as registration does. Authentication uses the\n"
    "first record that fits a site: removing a stale one lets a later registration's record\n"
    "be used.\n\n"
    "Exit status 0 when the list was read (and a record removed); 1 when the client key or\n"
    "the site list is missing, or no record fits; 2 usage error.\n",
    run_records};

}  // namespace
}  // namespace vtapa::tool

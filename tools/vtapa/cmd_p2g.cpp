// SPDX-License-Identifier: Apache-2.0
// vtapa p2g URL: the page check of one page, through the library's export.
#include <cstdio>
#include <cstring>

#include "command.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// Implements the p2g command: one call to KTP2GAuthenticate2 yields a result and two texts, and
// together they decide the verdict. The result alone tells a pass or an absent data folder; the
// site identifier then separates a failed check from a site the check does not apply to.
constexpr const char* kNoDataFolder = "the data folder is not available";

int run_p2g(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    bool json = take_json_flag(args);
    if (args.size() != 1) return usage_error("p2g", "takes one URL");
    // Zero-filled, so an output that the call leaves untouched reads as empty.
    char site_id[1024] = {};
    char site_info[4096] = {};
    int result = KTP2GAuthenticate2(args[0].c_str(), site_id, site_info);
    // strnlen stops at the end of the buffer, so the copy stays inside it even without a
    // terminating zero.
    std::string id(site_id, strnlen(site_id, sizeof site_id));
    std::string info(site_info, strnlen(site_info, sizeof site_info));
    // The outputs are filled exactly when the site is on the P2G site list.
    bool listed = !id.empty();
    // The order matters, since the identifier is consulted only after the two decisive results.
    // Any other result with identifier "abc" gives "does not pass"; with an empty one it gives
    // "not applicable".
    const char* verdict = result == VTAPA_P2G_NO_DATA_FOLDER ? "failed"
                          : result == VTAPA_P2G_PASSES       ? "passes"
                          : listed                           ? "does not pass"
                                                             : "not applicable";
    if (json) {
        Report report;
        report.verdict = verdict;
        report.result = result;
        // The JSON form carries this failure inside the object, while the plain form reports it
        // through failure().
        if (result == VTAPA_P2G_NO_DATA_FOLDER) report.error_meaning = kNoDataFolder;
        report.site_identifier = id;
        report.site_information = info;
        print_json(report_json(report));
    } else if (result == VTAPA_P2G_NO_DATA_FOLDER) {
        return failure("p2g", kNoDataFolder);
    } else {
        std::printf("%s\n", verdict);
        if (listed) {
            std::printf("site identifier: %s\n", printable(id).c_str());
            std::printf("site information: %s\n", printable(info).c_str());
        }
    }
    // Every verdict but "passes" exits with kFailed, including "not applicable"; a caller that
    // needs the difference has to read the output.
    return result == VTAPA_P2G_PASSES ? kOk : kFailed;
}

const Command p2g_command{
    "p2g", "check a page against its site's published check file",
    "usage: vtapa p2g [--json] URL\n\n"
    "Runs the page check (KTP2GAuthenticate2) for URL: the site's date from its server,\n"
    "the check file due at that date, and its content. Prints one line:\n"
    "  passes          the site serves the expected check file\n"
    "  does not pass   the site is on the P2G site list but the check failed\n"
    "  not applicable  the site is not on the P2G site list (or URL is about:...)\n"
    "then, for a listed site, \"site identifier: ...\" and \"site information: ...\".\n"
    "--json prints one JSON object instead: verdict, result (1, 0 or -1), error_code,\n"
    "error_name and error_meaning (null), site_identifier, site_information.\n\n"
    "Exit status: 0 the page passes; 1 it does not, the check does not apply, or the data\n"
    "folder is not available; 2 usage error.\n",
    run_p2g};

}  // namespace
}  // namespace vtapa::tool

// vtapa p2g URL: the page check of one page, through the library's export.
#include <cstdio>

#include "command.h"
#include "vtapa.h"

namespace vtapa::tool {
namespace {

int run_p2g(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("p2g", "takes one URL");
    char site_id[1024] = {};
    char site_info[4096] = {};
    int result = KTP2GAuthenticate2(args[0].c_str(), site_id, site_info);
    if (result < 0) return failure("p2g", "the data folder is not available");
    // The outputs are filled exactly when the site is on the P2G site list.
    bool listed = site_id[0] != '\0';
    std::printf("%s\n", result == 1 ? "passes" : listed ? "does not pass" : "not applicable");
    if (listed) {
        std::printf("site identifier: %.*s\n", int(sizeof site_id - 1), site_id);
        std::printf("site information: %.*s\n", int(sizeof site_info - 1), site_info);
    }
    return result == 1 ? kOk : kFailed;
}

const Command p2g_command{
    "p2g", "check a page against its site's published check file",
    "usage: vtapa p2g URL\n\n"
    "Runs the page check (KTP2GAuthenticate2) for URL: the site's date from its server,\n"
    "the check file due at that date, and its content. Prints one line:\n"
    "  passes          the site serves the expected check file\n"
    "  does not pass   the site is on the P2G site list but the check failed\n"
    "  not applicable  the site is not on the P2G site list (or URL is about:...)\n"
    "then, for a listed site, \"site identifier: ...\" and \"site information: ...\".\n\n"
    "Exit status: 0 the page passes; 1 it does not, the check does not apply, or the data\n"
    "folder is not available; 2 usage error.\n",
    run_p2g};

}  // namespace
}  // namespace vtapa::tool

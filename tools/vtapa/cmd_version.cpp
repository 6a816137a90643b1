// SPDX-License-Identifier: Apache-2.0
// vtapa version: the library's version record; vtapa --version: the tool's and the
// library's versions.
#include <cstdio>

#include "command.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {

// Prints the library's version record, alone for the subcommand or after the tool's own version
// for `vtapa --version`. The precision in %.32s ends each field after 32 characters at the latest,
// even where no closing zero comes before that.
int print_versions() {
    const KTApaVersionInfo info = KTApaVersion();
    std::printf("vtapa %s (library %.32s %.32s)\n", VTAPA_TOOL_VERSION, info.name, info.version);
    return kOk;
}

namespace {

// "--help" does not arrive here, because main() answers it first; any other argument is a usage
// error.
int run_version(const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error("version", "takes no arguments");
    const KTApaVersionInfo info = KTApaVersion();
    std::printf("%.32s %.32s\n", info.name, info.version);
    return kOk;
}

const Command version_command{"version", "print the library's version record",
                              "usage: vtapa version\n\n"
                              "Prints the name and version from the library's version record,\n"
                              "for example \"KTApa 1.0.0.5\". `vtapa --version` prints the\n"
                              "tool's version with it. Exit status 0.\n",
                              run_version};

}  // namespace
}  // namespace vtapa::tool

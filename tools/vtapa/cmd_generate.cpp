// SPDX-License-Identifier: Apache-2.0
// vtapa generate: creates this client's identity through the export.
#include <cstdio>
#include <string>

#include "command.h"
#include "diagnosis.h"
#include "exports/error_codes.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// What went wrong, in one sentence: the code's meaning, else the step that shows a fault.
// Another value left in the last-error value is not shown: the calls the generation makes
// on its way (a folder that exists already) leave values that say nothing of the failure.
std::string failure_text(unsigned code) {
    if (const ErrorCode* known = find_error_code(code)) return known->meaning;
    return "failed at: " + generate_failure_step();
}

int run_generate(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    bool json = take_json_flag(args);
    if (!args.empty()) return usage_error("generate", "takes no arguments");
    // Only a failure's code means anything; clear what an earlier call left.
    SetLastError(0);
    const int result = KTApaGenerate();
    const unsigned code = result == VTAPA_OK ? 0 : GetLastError();
    const ErrorCode* known = find_error_code(code);
    const std::string why = result == VTAPA_OK ? std::string() : failure_text(code);
    if (json) {
        Report report;
        report.verdict = result == VTAPA_OK ? "created" : "failed";
        report.result = result;
        report.error_code = code;
        report.error_name = known ? known->name : "";
        report.error_meaning = why;
        print_json(report_json(report));
    } else if (result == VTAPA_OK) {
        std::printf("result 0: identity created\n");
    } else {
        std::printf("result %d: identity not created\n", result);
        if (known)
            std::printf("error 0x%08X %s: %s\n", code, known->name, known->meaning);
        else
            std::printf("%s\n", why.c_str());
    }
    return result == VTAPA_OK ? kOk : kFailed;
}

const Command generate_command{
    "generate", "create this client's key pair, store mask and site list",
    "usage: vtapa generate [--json]\n\n"
    "Calls KTApaGenerate: makes a new 2048-bit key pair, stores its halves in the data\n"
    "folder (the private half masked with a new store mask kept in the registry value\n"
    "\"cache\"), and replaces the site list with the default record. Everything the client\n"
    "knew before (key pair, site records) is replaced.\n\n"
    "Prints the result; on failure also the error code with its name and meaning or, when\n"
    "the call set none, the step that failed as far as the data folder and the registry\n"
    "hive show it (\"failed at: writing the key files: ...\").\n"
    "--json prints one JSON object instead: verdict (\"created\" or \"failed\"), result,\n"
    "error_code, error_name, error_meaning (the meaning, or the failed step),\n"
    "site_identifier and site_information (null).\n"
    "Exit status 0 when the identity was created, 1 when not, 2 usage error.\n",
    run_generate};

}  // namespace
}  // namespace vtapa::tool

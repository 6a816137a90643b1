// vtapa generate: creates this client's identity through the export.
#include <cstdio>

#include "command.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

constexpr unsigned kNoScratchArea = 0xC00202BD;

int run_generate(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    bool json = take_json_flag(args);
    if (!args.empty()) return usage_error("generate", "takes no arguments");
    // Only a failure's code means anything; clear what an earlier call left.
    SetLastError(0);
    int result = KTApaGenerate();
    if (json) {
        Report report;
        report.verdict = result == 0 ? "created" : "failed";
        report.result = result;
        report.error_code = result == 0 ? 0 : GetLastError();
        if (report.error_code == kNoScratchArea) {
            report.error_name = "GENERATE_NO_SCRATCH_AREA";
            report.error_meaning = "no memory for the working area";
        } else if (report.error_code != 0) {
            report.error_meaning = "left by the system call that failed";
        }
        print_json(report);
        return result == 0 ? kOk : kFailed;
    }
    if (result == 0) {
        std::printf("result 0: identity created\n");
        return kOk;
    }
    unsigned code = GetLastError();
    std::printf("result %d: identity not created\n", result);
    if (code == kNoScratchArea)
        std::printf("error 0x%08X: no memory for the working area\n", code);
    else if (code != 0)
        std::printf("error 0x%08X: left by the system call that failed\n", code);
    else
        std::printf(
            "no error code: the key pair, the data folder, a file or the registry failed\n");
    return kFailed;
}

const Command generate_command{
    "generate", "create this client's key pair, store mask and site list",
    "usage: vtapa generate [--json]\n\n"
    "Calls KTApaGenerate: makes a new 2048-bit key pair, stores its halves in the data\n"
    "folder (the private half masked with a new store mask kept in the registry value\n"
    "\"cache\"), and replaces the site list with the default record. Everything the client\n"
    "knew before (key pair, site records) is replaced.\n\n"
    "Prints the result; on failure also the error code in hexadecimal with its meaning.\n"
    "--json prints one JSON object instead: verdict (\"created\" or \"failed\"), result,\n"
    "error_code, error_name, error_meaning, site_identifier and site_information (null).\n"
    "Exit status 0 when the identity was created, 1 when not.\n",
    run_generate};

}  // namespace
}  // namespace vtapa::tool

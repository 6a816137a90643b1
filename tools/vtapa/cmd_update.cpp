// vtapa update: the data update through the library's export, then what it left behind.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "command.h"
#include "crypto/md5.h"
#include "exports/error_codes.h"
#include "report.h"
#include "settings/data_folder.h"
#include "update/version_record.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

const char* const kDataFiles[] = {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"};

// The digest of a data file, or nothing when it is missing.
std::optional<Md5Digest> digest_of(const char* name) {
    auto path = data_file(name);
    Md5Digest d{};
    if (!path || !md5_file(path->c_str(), d.data())) return std::nullopt;
    return d;
}

int run_update(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    bool json = take_json_flag(args);
    if (!args.empty()) return usage_error("update", "takes no arguments");
    std::optional<Md5Digest> before[4];
    for (int i = 0; i < 4; ++i) before[i] = digest_of(kDataFiles[i]);

    SetLastError(0);
    int result = KTApaUpdate();
    unsigned error = GetLastError();
    if ((error & 0xFFFF0000u) != 0xC0020000u) error = 0;  // only the update's own codes count
    if (json) {
        Report report;
        report.verdict = result == 0 ? "updated" : "failed";
        report.result = result;
        report.error_code = result == 0 ? 0 : error;
        const ErrorCode* known = result == 0 ? nullptr : find_error_code(error);
        report.error_name = known ? known->name : "";
        report.error_meaning = known ? known->meaning : "";
        print_json(report_json(report));
        return result == 0 ? kOk : kFailed;
    }
    if (result == 0)
        std::printf("result: 0\n");
    else if (const ErrorCode* known = find_error_code(error))
        std::printf("result: %d (error 0x%08X %s: %s)\n", result, error, known->name,
                    known->meaning);
    else
        std::printf("result: %d\n", result);

    for (int kind = 0; kind < kVersionKinds; ++kind) {
        auto path = data_file(version_record_name(kind));
        auto bytes = path ? read_file(*path, 4) : std::nullopt;
        if (bytes && bytes->size() == 4)
            std::printf("%s: 0x%08X\n", version_record_name(kind), load_u32le(bytes->data()));
        else
            std::printf("%s: none\n", version_record_name(kind));
    }

    std::string changed;
    for (int i = 0; i < 4; ++i) {
        if (digest_of(kDataFiles[i]) == before[i]) continue;
        if (!changed.empty()) changed += ' ';
        changed += kDataFiles[i];
    }
    std::printf("changed: %s\n", changed.empty() ? "none" : changed.c_str());
    return result == 0 ? kOk : kFailed;
}

const Command update_command{
    "update", "fetch and install newer data files from the update servers",
    "usage: vtapa update [--json]\n\n"
    "Runs the data update (KTApaUpdate): reads the update servers from \"sudatcfg.ktd\" in\n"
    "the library's folder, downloads the version files and the newer data files, installs\n"
    "them into the data folder and writes the version records. Then prints\n"
    "  result: R                 the update's result (with its error code, if it set one)\n"
    "  kt.ini: 0xV               the three version records (\"none\" when missing)\n"
    "  ktco.ini: 0xV\n"
    "  ktp2g.ini: 0xV\n"
    "  changed: NAMES            the data files whose content changed, or \"none\"\n"
    "--json prints one JSON object instead: verdict (\"updated\" or \"failed\"), result,\n"
    "error_code, error_name (null), error_meaning, site_identifier and site_information\n"
    "(null).\n\n"
    "Exit status: 0 the update ended without error (also when nothing was newer); 1 it\n"
    "failed; 2 usage error.\n",
    run_update};

}  // namespace
}  // namespace vtapa::tool

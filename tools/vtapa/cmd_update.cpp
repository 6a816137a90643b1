// SPDX-License-Identifier: Apache-2.0
// vtapa update: the data update through the library's export, its progress as the run goes,
// then what it left behind.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "command.h"
#include "crypto/md5.h"
#include "exports/error_codes.h"
#include "report.h"
#include "settings/data_folder.h"
#include "update/update_progress.h"
#include "update/version_record.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// Runs the data update through KTApaUpdate and reports what came of it, as text or as one JSON
// object. Each data file is digested before and after the call, and a difference between the two
// digests puts its name in the list of changes. During the call an observer passes the events to a
// Progress object, which words them for standard error and collects the failed steps. The
// library's error code is cleared before the call and read right after it, and it counts only if
// the table of error codes knows it. The exit status follows the update's result alone.
constexpr const char* kName = "update";
const char* const kDataFiles[] = {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"};

// The digest of a data file, or nothing when it is missing.
std::optional<Md5Digest> digest_of(const char* name) {
    // A file that cannot be read gives nothing, just as a missing one does. In run_update's
    // comparison a file that appears or vanishes therefore differs, while one absent both times is
    // equal.
    auto path = data_file(name);
    Md5Digest d{};
    if (!path || !md5_file(path->c_str(), d.data())) return std::nullopt;
    return d;
}

// One line of progress for a person: where the run is, and what came of it.
std::string progress_line(const UpdateEvent& e) {
    const std::string attempt = e.attempt ? "attempt " + std::to_string(e.attempt) + ": " : "";
    switch (e.step) {
        case UpdateStep::kServers:
            return "servers from \"" + e.file + "\": " + (e.ok ? "" : "failed: ") + e.detail;
        case UpdateStep::kTrust:
            return "trust file \"" + e.file + "\": " + (e.ok ? "" : "failed: ") + e.detail;
        case UpdateStep::kStagingFolder:
            return "failed: " + e.detail;
        case UpdateStep::kFetch:
            return attempt + e.server + ": " + e.file + ": " + (e.ok ? "" : "failed: ") + e.detail;
        case UpdateStep::kVersion:
            return attempt + e.file + ": " + (e.ok ? "version " : "failed: ") + e.detail;
        case UpdateStep::kManifest:
            return attempt + e.server + ": " + e.file + ": " + (e.ok ? "signed: " : "refused: ") +
                   e.detail;
        case UpdateStep::kAttemptFailed:
            return e.detail + "; the next attempt starts at the primary server";
        case UpdateStep::kNothingNewer:
            return "nothing is newer: no file is fetched or installed";
        case UpdateStep::kInstall:
            return e.ok ? "installed " + e.file : e.file + ": not installed: " + e.detail;
        case UpdateStep::kVersionRecords:
            return e.ok ? "version records written"
                        : "failed: the version record \"" + e.file + "\": " + e.detail;
    }
    return e.detail;
}

// What the run reported, kept for the answer and printed as it comes unless quiet.
struct Progress {
    // Silences standard error only; the failures are collected all the same, since the answer
    // needs them.
    bool quiet = false;
    Json failures = Json::array();
    std::string last_failure;  // in words, for a failed run that set no code

    void operator()(const UpdateEvent& e) {
        // Worded even when quiet, because last_failure may keep it.
        const std::string line = progress_line(e);
        if (!quiet) std::fprintf(stderr, "vtapa %s: %s\n", kName, printable(line).c_str());
        // A failed attempt is printed but not recorded, so last_failure keeps naming the single
        // step that failed and the JSON list holds steps, not attempts.
        if (e.ok || e.step == UpdateStep::kAttemptFailed) return;
        last_failure = line;
        Json f = {{"step", step_name(e.step)}, {"attempt", e.attempt}};
        f["server"] = json_text_or_null(e.server);
        f["file"] = json_text_or_null(e.file);
        f["reason"] = json_text(e.detail);
        failures.push_back(std::move(f));
    }

    static const char* step_name(UpdateStep s) {
        switch (s) {
            case UpdateStep::kServers:
                return "servers";
            case UpdateStep::kTrust:
                return "trust";
            case UpdateStep::kManifest:
                return "manifest";
            case UpdateStep::kStagingFolder:
                return "staging folder";
            case UpdateStep::kFetch:
                return "fetch";
            case UpdateStep::kVersion:
                return "version";
            case UpdateStep::kAttemptFailed:
                return "attempt";
            case UpdateStep::kNothingNewer:
                return "nothing newer";
            case UpdateStep::kInstall:
                return "install";
            case UpdateStep::kVersionRecords:
                return "version records";
        }
        return "";
    }
};

// The version record of kind as "0x01021001", or nothing when it is missing.
std::optional<std::string> recorded_version(int kind) {
    auto path = data_file(version_record_name(kind));
    auto bytes = path ? read_regular_file(*path, 4) : std::nullopt;
    // Only a record of exactly four bytes counts: load_u32le needs all four. The lowest byte comes
    // first, so the bytes 01 10 02 01 give "0x01021001".
    if (!bytes || bytes->size() != 4) return std::nullopt;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", load_u32le(bytes->data()));
    return hex;
}

int run_update(const std::vector<std::string>& arguments) {
    // A copy, because taking a flag removes it from the list; whatever is left afterwards is an
    // argument the command does not know.
    std::vector<std::string> args = arguments;
    const bool json = take_json_flag(args);
    Progress progress;
    progress.quiet = take_flag(args, "--quiet");
    // Taken in a statement of its own so that "--quiet -q" passes. Joined to the line above with
    // ||, it would be skipped after a match, and the "-q" left behind would be a usage error.
    if (take_flag(args, "-q")) progress.quiet = true;
    if (!args.empty()) return usage_error(kName, "takes no arguments but --json and --quiet");
    std::optional<Md5Digest> before[std::size(kDataFiles)];
    // Has to happen before the update, which may replace these files.
    for (std::size_t i = 0; i < std::size(kDataFiles); ++i) before[i] = digest_of(kDataFiles[i]);

    // Clears a code left by an earlier call; otherwise a failure that sets none would be reported
    // with that old code.
    SetLastError(0);
    int result;
    {
        // The lambda refers to progress, which must outlive the observer; the inner block ends the
        // observer's scope as soon as the update returns.
        UpdateObserverScope observe([&](const UpdateEvent& e) { progress(e); });
        result = KTApaUpdate();
    }
    // Read before the files are digested again, since those calls may set the last error
    // themselves. After a success it is taken as 0, whatever was left there.
    unsigned error = result == VTAPA_OK ? 0 : GetLastError();
    const ErrorCode* known = find_error_code(error);
    if (!known) error = 0;  // only the update's own codes count

    std::vector<std::string> changed;
    for (std::size_t i = 0; i < std::size(kDataFiles); ++i)
        if (digest_of(kDataFiles[i]) != before[i]) changed.push_back(kDataFiles[i]);

    if (json) {
        Report report;
        report.verdict = result == VTAPA_OK ? "updated" : "failed";
        report.result = result;
        report.error_code = error;
        report.error_name = known ? known->name : "";
        // A failure without a known code is explained by the last failed step in words, which is
        // empty if no step reported a failure.
        if (result != VTAPA_OK)
            report.error_meaning =
                known ? std::string_view(known->meaning) : std::string_view(progress.last_failure);
        Json answer = report_json(report);
        Json versions = Json::object();
        for (int kind = 0; kind < kVersionKinds; ++kind) {
            auto v = recorded_version(kind);
            // A missing record is null here and "none" in the text output.
            versions[version_record_name(kind)] = v ? Json(*v) : Json(nullptr);
        }
        answer["versions"] = versions;
        answer["changed"] = changed;
        answer["failures"] = progress.failures;
        print_json(answer);
        return result == VTAPA_OK ? kOk : kFailed;
    }
    if (known)
        std::printf("result: %d (error 0x%08X %s: %s)\n", result, error, known->name,
                    known->meaning);
    else
        std::printf("result: %d\n", result);
    for (int kind = 0; kind < kVersionKinds; ++kind)
        std::printf("%s: %s\n", version_record_name(kind),
                    recorded_version(kind).value_or("none").c_str());
    std::string names;
    for (const std::string& c : changed) names += (names.empty() ? "" : " ") + c;
    std::printf("changed: %s\n", names.empty() ? "none" : names.c_str());
    return result == VTAPA_OK ? kOk : kFailed;
}

// Constructing this object registers the command before main() runs. The manual and the bash
// completion are made from the help text, so its "usage: " start, its indented tables and the
// spelling of its options matter beyond `--help`.
const Command update_command{
    kName, "fetch and install newer data files from the update servers",
    "usage: vtapa update [--quiet] [--json]\n\n"
    "Runs the data update (KTApaUpdate): reads the update servers from \"sudatcfg.ktd\" in\n"
    "the library's folder, downloads the version files and the newer data files, installs\n"
    "them into the data folder and writes the version records. While it runs, standard\n"
    "error shows each step: the servers, each file fetched (from which server, its size, or\n"
    "why it failed), each version against its record, each failed attempt, each file\n"
    "installed or why not. --quiet (-q) leaves that out. Then prints\n"
    "  result: R                 the update's result (with its error code, if it set one)\n"
    "  kt.ini: 0xV               the three version records (\"none\" when missing)\n"
    "  ktco.ini: 0xV\n"
    "  ktp2g.ini: 0xV\n"
    "  changed: NAMES            the data files whose content changed, or \"none\"\n"
    "--json prints one JSON object instead: verdict (\"updated\" or \"failed\"), result,\n"
    "error_code, error_name, error_meaning (for a failure without a code, the last failed\n"
    "step), site_identifier and site_information (null), versions (the three records),\n"
    "changed (names), failures (each failed step: step, attempt, server, file, reason).\n\n"
    "Exit status: 0 the update ended without error (also when nothing was newer); 1 it\n"
    "failed; 2 usage error.\n",
    run_update};

}  // namespace
}  // namespace vtapa::tool

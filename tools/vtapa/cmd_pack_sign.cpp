// SPDX-License-Identifier: Apache-2.0
// vtapa pack sign: the signed manifest "sudatman.ktd" of a folder of published files.
#include "cmd_pack_sign.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/calendar.h"
#include "base/number_text.h"
#include "command.h"
#include "producer/update_signing.h"
#include "settings/registry_values.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "pack sign";

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int sign(const std::string& folder, const std::string& key_path,
         std::optional<std::uint64_t> sequence, const char* command) {
    std::string error;
    PkeyPtr key = site::load_update_signing_key(key_path, error);
    if (!key) return failure(command, error);
    auto set =
        site::sign_update_set(folder, key.get(), key_path, sequence, unix_seconds_now(), error);
    if (!set) return failure(command, error);
    for (const std::string& note : set->notes)
        std::fprintf(stderr, "vtapa %s: %s\n", command, note.c_str());
    std::fprintf(stderr, "vtapa %s: %s: sequence %" PRIu64 ", %zu files, key %s\n", command,
                 set->manifest_path.c_str(), set->manifest.sequence, set->manifest.files.size(),
                 set->manifest.key_id.c_str());
    return kOk;
}

int run_pack_sign(const std::vector<std::string>& args) {
    std::optional<std::string> key;
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--key" || a == "--sequence") {
            if (i + 1 >= args.size()) return usage_error(kName, a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--key") {
                key = v;
            } else {
                sequence = read_number(v, Digits::kDecimal, kMaxSequence);
                if (!sequence || *sequence == 0)
                    return usage_error(kName, "--sequence takes a number from 1 to 2^63-1");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error(kName, "unknown option \"" + a + "\"");
        } else if (folder) {
            return usage_error(kName, "takes one FOLDER");
        } else {
            folder = a;
        }
    }
    if (!folder) return usage_error(kName, "which FOLDER?");
    if (!key) {
        bool explicit_key = false;
        std::vector<std::string> none;
        take_sign_option(none, kName, key, explicit_key);
    }
    if (!key) return usage_error(kName, "--key SIGNING_KEY.pem is missing");
    return sign(*folder, *key, sequence, kName);
}

const Command pack_sign_command{
    kName, "sign a folder of published update files (the manifest sudatman.ktd)",
    "usage: vtapa pack sign --key SIGNING_KEY.pem [--sequence N] FOLDER\n\n"
    "Writes FOLDER/sudatman.ktd, the signed manifest that clients with a trust file fetch\n"
    "before any other file: for each published file in FOLDER (\"sudatlst.ktd\", \"ktco.ver\",\n"
    "\"sudatp2g.ver\", \"sudatpuk.v02\", \"ktco.ktd\", \"sudatp2g.ktd\", \"sudatp2gb.ktd\") its\n"
    "name, the version its version file announces, its size and SHA-256; a sequence number;\n"
    "the time; the key's identifier. The sequence is one more than both the folder's\n"
    "current manifest and the key's own record, SIGNING_KEY.pem.seq; --sequence N sets it,\n"
    "and must be higher than both. Sign again whenever a file changes, and at least as\n"
    "often as clients call their data stale (7 days unless their \"staledays\" setting\n"
    "says otherwise). Without --key the \"updatesignkey\" setting names the key. The key may\n"
    "stay on another machine: sign a copy of the folder there and publish the manifest.\n\n"
    "Exit status: 0 signed; 1 failure (nothing is written); 2 usage error.\n",
    run_pack_sign};

}  // namespace

bool take_sign_option(std::vector<std::string>& args, const char* command,
                      std::optional<std::string>& key, bool& explicit_key) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--sign") continue;
        if (i + 1 >= args.size()) {
            usage_error(command, "--sign needs a SIGNING_KEY.pem");
            return false;
        }
        key = args[i + 1];
        explicit_key = true;
        args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i) + 2);
        return true;
    }
    if (auto v = read_setting(kSignKeySetting, REG_SZ)) {
        std::string path(v->begin(), v->end());
        // A REG_SZ value carries its terminating NUL.
        while (!path.empty() && path.back() == '\0') path.pop_back();
        if (!path.empty()) key = path;
    }
    return true;
}

bool published_name(const std::string& out_path) {
    return find_published_file(base_name(out_path)) != nullptr;
}

int sign_folder_of(const std::string& out_path, const std::string& key_path, const char* command) {
    return sign(folder_of(out_path), key_path, std::nullopt, command);
}

}  // namespace vtapa::tool

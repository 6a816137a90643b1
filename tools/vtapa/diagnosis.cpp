// SPDX-License-Identifier: Apache-2.0
#include "diagnosis.h"

#include <algorithm>
#include <optional>

#include "base/file_layer.h"
#include "base/file_stamp.h"
#include "platform/hive.h"
#include "protocol/reply_key.h"
#include "settings/data_folder.h"
#include "wapa/site_records.h"

namespace vtapa::tool {
namespace {

// Shared by identity_problem and generate_failure_step, so that both word this fault alike.
constexpr const char* kNoDataFolder =
    "the data folder cannot be found: none of $APPDATA, $XDG_DATA_HOME and $HOME names a "
    "usable folder";
constexpr const char* kKeyFiles[] = {"edatpuk.ktd", "edatprk.ktd"};

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// The folder a new file at path would be written in, or the nearest one that exists above
// it: files are replaced through a temporary file beside them.
std::string writable_problem(const std::string& path) {
    // Keeps the closing slash: "/a/b/c.ktd" gives "/a/b/".
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    // Climbs until a folder exists: "/a/b/" loses its slash, then its last name, and becomes
    // "/a/". The size test ends the climb at "/".
    while (folder.size() > 1 && !is_folder(folder)) {
        folder.pop_back();
        folder.erase(folder.find_last_of('/') + 1);
    }
    if (!folder_writable(folder)) return "the folder " + folder + " is not writable";
    return {};
}

// A path that a file of the identity is to be written to but that holds no regular file.
std::string in_the_way(const std::string& folder, const char* name) {
    const std::string path = folder + name;
    const auto stamp = file_stamp(path, Links::kRefused);
    // No stamp means nothing stands in the way. A folder bearing the file's name, for one, is
    // caught here though the folder around it is writable.
    if (stamp && !stamp->regular) return path + " is not a regular file";
    return {};
}

std::string key_status_problem(ClientKeyStatus status, const std::string& folder) {
    switch (status) {
        case ClientKeyStatus::kOk:
            return {};
        case ClientKeyStatus::kPrivateFile:
            return quoted("edatprk.ktd") + " in " + folder +
                   " is missing or too long (`vtapa generate` makes a new identity)";
        // The hive is asked first, because a damaged one is the nearer cause of a mask that cannot
        // be found; only with a sound hive is the mask itself called missing.
        case ClientKeyStatus::kStoreMask: {
            std::string hive = hive_problem();
            if (!hive.empty()) return hive;
            return "the store mask \"cache\" is missing from the registry (" + hive::hive_path() +
                   "): the key files in " + folder +
                   " cannot be opened without it (`vtapa generate` makes a new identity)";
        }
        case ClientKeyStatus::kChecksum:
            return "the checksum list \"md5.ktd\" in " + folder +
                   " does not hold the digest of \"edatpuk.ktd\" as it is now";
        case ClientKeyStatus::kPublicFile:
            return quoted("edatpuk.ktd") + " in " + folder + " is missing, empty or too long";
        case ClientKeyStatus::kKeyPair:
            return "the key files in " + folder + " hold halves of different keys";
        case ClientKeyStatus::kPublicBlob:
            return quoted("edatpuk.ktd") + " in " + folder + " does not hold a public key";
        case ClientKeyStatus::kPrivateBlob:
            return quoted("edatprk.ktd") + " in " + folder +
                   " does not open with the store mask \"cache\" (they belong to different "
                   "identities)";
    }
    // Only for a status that no case above names.
    return "the key files in " + folder + " cannot be loaded";
}

}  // namespace

std::string hive_problem() {
    const std::string path = hive::hive_path();
    if (path.empty()) return "no registry hive file can be named: set $VTAPA_HKCU or $HOME";
    if (hive::hive_file_whole()) return {};
    // Comes after the test for a whole hive and only picks the wording: a path that cannot be seen
    // points to the folders above it, any other to the file's content.
    if (!path_exists(path))
        return "the registry hive " + path +
               " cannot be reached: a part of its folder is not a folder";
    return "the registry hive " + path +
           " is damaged (it cannot be read whole): the library reads what it can and changes "
           "nothing in it; repair or remove the file";
}

std::string identity_problem(ClientKeyUse use) {
    auto folder = data_folder();
    if (!folder) return kNoDataFolder;
    // One of the two files is enough to go on; the load below then tells which half is missing or
    // does not fit.
    if (std::none_of(std::begin(kKeyFiles), std::end(kKeyFiles),
                     [&](const char* name) { return path_exists(*folder + name); }))
        return "this client has no identity yet in " + *folder + ": run `vtapa generate`";
    // Loaded only for its status; the key itself is dropped on return.
    ClientKey key;
    return key_status_problem(load_client_key(*folder, use, key), *folder);
}

std::string reply_key_file_problem() {
    auto folder = data_folder();
    // Nothing is said without a data folder, as identity_problem already names that fault.
    if (!folder) return {};
    const std::string path = *folder + kReplyKeyFileName;
    std::optional<ReplyKey> key = reply_key_from_file(path);
    const bool zero = key && std::all_of(key->begin(), key->end(), [](auto b) { return b == 0; });
    // Both remaining cases end in the same consequence but are told apart below: no key at all
    // reads as a missing file, a key of zeros as a file of the wrong size.
    if (key && !zero) return {};
    return quoted(kReplyKeyFileName) +
           (key ? " in " + *folder + " is too short or too long" : " is missing from " + *folder) +
           ": the reply key is then all zeros, so no site's server can prove itself to this "
           "client (the file comes with the client's installation)";
}

std::string generate_failure_step() {
    auto folder = data_folder();
    if (!folder) return "finding the data folder: " + std::string(kNoDataFolder);
    // Returns whether or not a cause is found: the checks further down assume the folder exists.
    // The reason is added only when the nearest existing folder is not writable.
    if (!is_folder(*folder)) {
        std::string why = writable_problem(*folder);
        return "creating the data folder " + *folder + (why.empty() ? "" : ": " + why);
    }
    std::string hive = hive_problem();
    if (!hive.empty()) return "removing the old store mask \"cache\": " + hive;
    if (std::string why = writable_problem(hive::hive_path()); !why.empty())
        return "writing the registry hive " + hive::hive_path() + ": " + why;
    if (std::string why = writable_problem(*folder + "edatpuk.ktd"); !why.empty())
        return "writing the key files: " + why;
    // Being able to write in the folder is not enough if something other than a regular file
    // already holds one of the names.
    for (const char* name : kKeyFiles)
        if (std::string why = in_the_way(*folder, name); !why.empty())
            return "writing the key files: " + why;
    if (std::string why = in_the_way(*folder, kSiteListName); !why.empty())
        return "writing the site list: " + why;
    // Names what the checks above cannot see, so the caller still has a sentence to print.
    return "no step shows a fault in " + *folder + " or the hive " + hive::hive_path() +
           ": making the key pair, or a disk that is full";
}

}  // namespace vtapa::tool

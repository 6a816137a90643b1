// SPDX-License-Identifier: Apache-2.0
// The data update: newer directories and P2G lists from the update servers.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "update/verified_updates.h"

namespace vtapa {

// 0 when the run ended without error (also when nothing was newer and when the install
// stage failed), -1 otherwise (with an error code where one applies).
int ktapa_update();

// The staging folder's name inside the data folder.
inline constexpr const char* kStagingFolder = "9D04B2E8A6C1437f91E0D5B3C8A27F16";

// One file the update installs into the data folder.
struct InstalledFile {
    const char* remote;       // its name under the server's path prefix
    const char* name;         // its name in the staging folder and in the data folder
    int kind;                 // the version record that covers it (version_record.h)
    const char* recorded_as;  // the name its digest is recorded under in "md5.ktd"
    // A file staged before it in the same attempt that must not stay staged without it.
    const char* staged_with = nullptr;
};

// In the order of fetching. The checksum list keys every file by its name in lower case.
inline constexpr InstalledFile kInstalledFiles[] = {
    {"sudatpuk.v02", "sudatpuk.ktd", 0, "sudatpuk.ktd"},
    {"ktco.ktd", "ktco.ktd", 1, "ktco.ktd", "sudatpuk.ktd"},
    {"sudatp2g.ktd", "sudatp2g.ktd", 2, "sudatp2g.ktd"},
    {"sudatp2gb.ktd", "sudatp2gb.ktd", 2, "sudatp2gb.ktd"},
};
inline constexpr std::size_t kInstalledFileCount = std::size(kInstalledFiles);

// Which entries of kInstalledFiles a fetch stage staged.
using StagedFiles = std::bitset<kInstalledFileCount>;

// Downloads the version files and, into the staging folder, the data files whose version is
// newer; at most ten attempts, each beginning at the primary server. 1 with staged and
// versions filled, 0 when nothing is newer, -1 on failure.
//
// With a trust file (update_trust.h) each attempt begins with the signed manifest
// "sudatman.ktd", and a file is staged only when the manifest lists its bytes and version; a
// manifest that does not verify, or is older than the last verified one, counts as one the
// server could not give, and a file from the primary that the manifest does not vouch for
// sends the attempt to the secondary, which starts again from its own manifest. verified
// then receives the manifest the stage went by (1 or 0); without a trust file it stays empty.
int update_fetch_stage(StagedFiles& staged, std::uint32_t versions[3],
                       std::optional<VerifiedSet>* verified = nullptr);

// Copies every staged file into the data folder (both folders end with a separator) and
// records it in the checksum list. 1 when at least one file was installed and none failed,
// 0 otherwise.
int update_install_stage(const std::string& data_folder, const std::string& staging_folder,
                         const StagedFiles& staged);

}  // namespace vtapa

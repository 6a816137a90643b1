// The data update: newer directories and P2G lists from the update servers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtapa {

// 0 when the run ended without error (also when nothing was newer and when the install
// stage failed), -1 otherwise (with an error code where one applies).
int ktapa_update();

// The staging folder's name inside the data folder.
inline constexpr const char* kStagingFolder = "9D04B2E8A6C1437f91E0D5B3C8A27F16";

// Downloads the version files and, into the staging folder, the data files whose version is
// newer; at most ten attempts, each beginning at the primary server. 1 with list holding the
// staged names each followed by ";" (the rest of list NUL) and versions filled, 0 when
// nothing is newer, -1 on failure.
int update_fetch_stage(char* list, std::size_t list_size, std::uint32_t versions[3]);

// Copies every staged file of list into the data folder (both folders end with a
// separator) and records it in the checksum list. 1 when at least one file was installed and
// none failed, 0 otherwise.
int update_install_stage(const char* data_folder, const char* staging_folder, const char* list);

}  // namespace vtapa

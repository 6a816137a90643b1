// SPDX-License-Identifier: Apache-2.0
// Where the library keeps its files: the per-user data folder and the library's own folder.
#pragma once

#include <optional>
#include <string>

namespace vtapa {

inline constexpr const char* kDataSubfolder = "Kestrelmont\\Vantorell\\";

// The per-user application-data folder (CSIDL_APPDATA | CSIDL_FLAG_CREATE); nullopt when
// the system does not give one.
std::optional<std::string> app_data_folder();

// The data folder "<APPDATA>/Kestrelmont/Vantorell/", with its trailing separator, and the
// path of one of its files; nullopt when the application-data folder is unavailable.
std::optional<std::string> data_folder();
std::optional<std::string> data_file(const char* name);

// Creates "<APPDATA>/Kestrelmont/" and ".../Vantorell/" (existing folders are fine) and
// gives the data folder; nullopt when the application-data folder is unavailable.
std::optional<std::string> create_data_folder();

// The library folder, with a trailing separator: where the files opened by bare name are
// found (see install_layout.h).
std::string library_folder();

}  // namespace vtapa

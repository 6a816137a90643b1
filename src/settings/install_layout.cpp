// SPDX-License-Identifier: Apache-2.0
#include "settings/install_layout.h"

#include "base/file_layer.h"

namespace vtapa {

namespace {

// Both relative paths and the absolute folder come from the install paths the build was
// configured with (cmake/layout.cmake).
constexpr const char* kFromLibraryFolder = VTAPA_DATA_FROM_LIBRARY_FOLDER;
constexpr const char* kFromProgramFolder = VTAPA_DATA_FROM_PROGRAM_FOLDER;

std::string with_separator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

const char* installed_data_folder_from(OwnFile kind) {
    return kind == OwnFile::kLibrary ? kFromLibraryFolder : kFromProgramFolder;
}

std::string library_folder_of(const std::string& own_file, OwnFile kind) {
    // Windows names a module's file with either separator.
    const std::size_t slash = own_file.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string()
                               : slash == 0               ? std::string("/")
                                                          : own_file.substr(0, slash);
    const std::string installed = (folder.empty() ? std::string() : with_separator(folder)) +
                                  installed_data_folder_from(kind);
    if (is_folder(installed)) {
        if (auto real = real_path(installed)) return with_separator(*real);
    }
    return with_separator(folder);
}

const char* installed_data_folder() {
    return VTAPA_INSTALLED_DATA_FOLDER;
}

}  // namespace vtapa

#include "settings/install_layout.h"

#include <filesystem>
#include <system_error>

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
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(own_file).parent_path();
    const fs::path installed = folder / installed_data_folder_from(kind);
    std::error_code error;
    if (fs::is_directory(installed, error)) {
        fs::path real = fs::canonical(installed, error);
        if (!error) return with_separator(real.string());
    }
    return with_separator(folder.string());
}

const char* installed_data_folder() {
    return VTAPA_INSTALLED_DATA_FOLDER;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "settings/data_folder.h"

#include <algorithm>
#include <cstring>

#include "base/file_layer.h"
#include "platform/win32.h"
#include "settings/install_layout.h"

namespace vtapa {

// Builds the paths of the per-user data files and finds the library's own folder. data_folder and
// create_data_folder start from the application-data folder and data_file starts from data_folder,
// so without that base they all give nullopt. library_folder does not use it and works from the
// file the code was loaded from.
std::optional<std::string> app_data_folder() {
    char path[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                         path) < 0)
        return std::nullopt;
    // The shell may name a folder that is not there or not a folder (a file in its place):
    // there is no data folder then.
    if (!is_folder(path)) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> data_folder() {
    auto base = app_data_folder();
    if (!base) return std::nullopt;
    char path[MAX_PATH] = {};
    // Copying at most MAX_PATH - 1 bytes into the zeroed buffer leaves a terminating NUL for
    // PathAppendA, which extends the string in place.
    std::memcpy(path, base->c_str(), std::min(base->size(), MAX_PATH - 1));
    if (!PathAppendA(path, kDataSubfolder)) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> data_file(const char* name) {
    auto folder = data_folder();
    if (!folder) return std::nullopt;
    char path[MAX_PATH] = {};
    std::memcpy(path, folder->c_str(), std::min(folder->size(), MAX_PATH - 1));
    if (!PathAppendA(path, name)) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> create_data_folder() {
    auto base = app_data_folder();
    if (!base) return std::nullopt;
    char path[MAX_PATH] = {};
    std::memcpy(path, base->c_str(), std::min(base->size(), MAX_PATH - 1));
    // CreateDirectoryA makes only the last folder of a path, so each level is created in turn. The
    // two names together must match kDataSubfolder, or data_folder would point elsewhere.
    if (!PathAppendA(path, "Kestrelmont\\")) return std::nullopt;
    // The result is not checked, since the call also fails when the folder already exists.
    CreateDirectoryA(path, nullptr);
    if (!PathAppendA(path, "Vantorell\\")) return std::nullopt;
    CreateDirectoryA(path, nullptr);
    return std::string(path);
}

namespace {

std::string library_folder_now() {
    const std::string own = own_module_file();
    if (own.empty() || own.size() >= MAX_PATH) return std::string(installed_data_folder()) + "/";
    char program[MAX_PATH] = {};
    DWORD m = GetModuleFileNameA(nullptr, program, MAX_PATH);
    // A length of MAX_PATH means the name was cut off, so it is not compared. Equal names mean
    // this code is part of the program itself, which selects the path relative to the program's
    // folder.
    bool linked_into_program = m > 0 && m < MAX_PATH && own == program;
    return library_folder_of(own, linked_into_program ? OwnFile::kProgram : OwnFile::kLibrary);
}

}  // namespace

// GetModuleFileNameA sets the last-error value to 0 when it succeeds; the host's value stays.
std::string library_folder() {
    const DWORD host_error = GetLastError();
    std::string folder = library_folder_now();
    SetLastError(host_error);
    return folder;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Where the library's own files ("sudatcfg.ktd", "intrakey.ktd") are kept.
//
// An installed library keeps them in <libdir>/vtapa/. The library reaches that folder from
// the real path of its own file: libvtapa.so in <libdir>, or the program that links the
// library's parts (the tool, in <bindir>). A copy that runs where that folder does not exist
// (a build tree, or a folder holding the tool and the library together) keeps its files in
// the folder of its own file, as on Windows.
#pragma once

#include <string>

namespace vtapa {

// The file the library's code was loaded from.
enum class OwnFile { kLibrary, kProgram };

// The installed data folder relative to the folder of own_file as installed: "vtapa" beside
// libvtapa.so in <libdir>, "../lib/vtapa" from <bindir> with the default folders.
const char* installed_data_folder_from(OwnFile kind);

// The library folder, with a trailing separator, for code loaded from own_file: the
// installed data folder when it exists beside own_file's folder as installed, else the
// folder of own_file itself.
std::string library_folder_of(const std::string& own_file, OwnFile kind);

// The installed data folder as configured at build time (absolute): the library folder
// when the library's own file cannot be found.
const char* installed_data_folder();

}  // namespace vtapa

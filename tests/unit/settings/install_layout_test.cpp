// SPDX-License-Identifier: Apache-2.0
#include "settings/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vtapa {
namespace {

namespace fs = std::filesystem;

// The library folder of a library or program installed under a prefix, and of copies that
// run from folders without the installed layout.
TEST(InstallLayout, TheInstalledDataFolderWhenItExistsElseTheOwnFolder) {
    test::TempDir root;
    const fs::path base = fs::canonical(root.path());
    struct Case {
        const char* what;
        OwnFile kind;
        const char* own_folder;    // under base
        bool data_folder_exists;   // the installed data folder beside own_folder
        bool data_folder_is_file;  // a file of that name instead
        bool installed;            // the installed data folder is the answer
    } cases[] = {
        {"installed library", OwnFile::kLibrary, "usr/lib/x", true, false, true},
        {"installed program", OwnFile::kProgram, "usr/bin", true, false, true},
        {"library in a build tree", OwnFile::kLibrary, "build", false, false, false},
        {"program in a build tree", OwnFile::kProgram, "build2/bin", false, false, false},
        {"a file where the folder would be", OwnFile::kLibrary, "odd/lib", false, true, false},
    };
    for (const Case& c : cases) {
        const fs::path own_folder = base / c.own_folder;
        const fs::path data = own_folder / installed_data_folder_from(c.kind);
        fs::create_directories(own_folder);
        if (c.data_folder_exists) fs::create_directories(data);
        if (c.data_folder_is_file) {
            fs::create_directories(data.parent_path());
            test::write_text(data.string(), "x");
        }
        const std::string got = library_folder_of((own_folder / "own-file").string(), c.kind);
        const std::string want = (c.installed ? fs::canonical(data) : own_folder).string() + "/";
        EXPECT_EQ(got, want) << c.what;
    }
}

TEST(InstallLayout, TheConfiguredDataFolderIsAbsolute) {
    EXPECT_EQ(installed_data_folder()[0], '/');
    EXPECT_EQ(fs::path(installed_data_folder()).filename(), "vtapa");
}

}  // namespace
}  // namespace vtapa

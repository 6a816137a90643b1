// SPDX-License-Identifier: Apache-2.0
// The client description the update sends, from the real version resources: the loaded
// module "ktvt32", and vtapa.dll and ktupdate.exe beside it (here copies of vtapa.dll, whose
// resource says 1.0.0.5), read back with GetFileVersionInfoA and VerQueryValueA.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/windows.h"
#include "test_support.h"
#include "update/download_session.h"

namespace vtapa {
namespace {

TEST(WindowsClientDescription, ReadsTheVersionsOfTheClientsModules) {
    const std::string before = build_client_description();
    EXPECT_EQ(before.rfind("Vantorell; ktvt32.dll ; vtapa.dll ; ktupdate.exe ; Windows ", 0), 0u)
        << "no ktvt32 loaded: no folder, no versions: " << before;

    test::TempDir dir;
    namespace fs = std::filesystem;
    fs::copy_file(VTAPA_DLL_FILE, dir.file("ktvt32.dll"));
    fs::copy_file(VTAPA_DLL_FILE, dir.file("vtapa.dll"));
    HMODULE ktvt32 = LoadLibraryA(dir.file("ktvt32.dll").c_str());
    ASSERT_NE(ktvt32, nullptr) << GetLastError();
    const std::string with = build_client_description();
    EXPECT_EQ(with.rfind("Vantorell; ktvt32.dll 1.0.0.5; vtapa.dll 1.0.0.5; ktupdate.exe ; ", 0),
              0u)
        << with;
    // The system part: "Windows major.minor.build;" from GetVersionExA.
    EXPECT_NE(with.find("; Windows "), std::string::npos) << with;
    EXPECT_EQ(with.back(), ';') << with;
    FreeLibrary(ktvt32);
}

}  // namespace
}  // namespace vtapa

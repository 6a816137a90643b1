// SPDX-License-Identifier: Apache-2.0
// The client description the update sends as its user agent.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/win32.h"
#include "update/download_session.h"

namespace {

using vtapa::format_client_description;
using vtapa::ModuleVersion;

TEST(ClientDescription, ShapeAndFallback) {
    const ModuleVersion all[3] = {
        {"ktvt32.dll", "2.0.6.1"}, {"vtapa.dll", "1.0.0.5"}, {"ktupdate.exe", "3.1.0.0"}};
    EXPECT_EQ(format_client_description(all, "Windows 5.1.2600;"),
              "Vantorell; ktvt32.dll 2.0.6.1; vtapa.dll 1.0.0.5; ktupdate.exe 3.1.0.0; Windows "
              "5.1.2600;");

    // A module without a version keeps its entry, empty after the blank; no system part when
    // the system's version is unknown.
    const ModuleVersion none[3] = {
        {"ktvt32.dll", ""}, {"vtapa.dll", "1.0.0.5"}, {"ktupdate.exe", ""}};
    EXPECT_EQ(format_client_description(none, ""),
              "Vantorell; ktvt32.dll ; vtapa.dll 1.0.0.5; ktupdate.exe ; ");

    // Written only while the system part, the versions read with their file names and 256
    // stay below the capacity of 8191.
    const std::string os = "Windows 1.2.3;";
    const std::size_t limit = 8191 - 256 - os.size() - std::string("ktvt32.dll").size();
    const ModuleVersion fits[3] = {
        {"ktvt32.dll", std::string(limit - 1, '9')}, {"vtapa.dll", ""}, {"ktupdate.exe", ""}};
    EXPECT_FALSE(format_client_description(fits, os).empty());
    const ModuleVersion huge[3] = {
        {"ktvt32.dll", std::string(limit, '9')}, {"vtapa.dll", ""}, {"ktupdate.exe", ""}};
    EXPECT_TRUE(format_client_description(huge, os).empty());
}

// On this platform no "ktvt32" is loaded: every module entry is empty, the system part comes
// from the kernel's release.
TEST(ClientDescription, FromThisPlatform) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    char os[64];
    std::snprintf(os, sizeof os, "Windows %d.%d.%d;", int(info.dwMajorVersion),
                  int(info.dwMinorVersion), int(info.dwBuildNumber));
    EXPECT_EQ(vtapa::client_agent(),
              std::string("Vantorell; ktvt32.dll ; vtapa.dll ; ktupdate.exe ; ") + os);
}

}  // namespace

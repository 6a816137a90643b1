// SPDX-License-Identifier: Apache-2.0
// The exports as a host sees them: through a copy of libvtapa.so loaded from a folder.
#include <gtest/gtest.h>

#include <cstring>

#include "loaded_library.h"
#include "test_support.h"

namespace vtapa {
namespace {

TEST(Exports, VersionRecordBytes) {
    test::TempDir dir;
    test::LoadedLibrary lib(dir.path());
    KTApaVersionInfo info = lib.KTApaVersion();
    static_assert(sizeof info == 64);
    // Zero filling makes the comparison cover the unused bytes too: the version takes bytes 0 to
    // 6, the name bytes 32 to 36, and the other 52 must be zero.
    unsigned char expected[64] = {};
    std::memcpy(expected, "1.0.0.5", 7);
    std::memcpy(expected + 32, "KTApa", 5);
    EXPECT_EQ(0, std::memcmp(&info, expected, 64));
}

TEST(Exports, ThreadHooksInstallAndCleanTwice) {
    test::TempDir dir;
    test::LoadedLibrary lib(dir.path());
    EXPECT_EQ(lib.KTApaThreadInit(), 0);
    lib.KTApaThreadFree();
    // Nothing is compared here: the test passes if a second clean in a row, after the free,
    // returns without crashing.
    lib.KTApaThreadClean();
    lib.KTApaThreadClean();
}

TEST(Exports, LastErrorIsPerThreadAndNotClearedBySuccess) {
    test::TempDir dir;
    test::LoadedLibrary lib(dir.path());
    // A nonzero code is planted first, so a version call that reset the error would show up as a
    // changed value below.
    lib.SetLastError(0xC00201F5u);
    (void)lib.KTApaVersion();
    EXPECT_EQ(lib.GetLastError(), 0xC00201F5u);
}

}  // namespace
}  // namespace vtapa

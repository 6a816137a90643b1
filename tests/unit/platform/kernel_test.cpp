// SPDX-License-Identifier: Apache-2.0
// Kernel objects, page memory, file copies and folders, modules and version information.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "test_support.h"

namespace {

using vtapa::test::TempDir;

// Runs f on another thread and gives its result.
template <typename F>
auto on_other_thread(F f) {
    // The thread assigns to result later, so the return type of f must be default-constructible
    // and not void.
    decltype(f()) result{};
    // The lambda refers to f and result on this stack. The join keeps both alive while the thread
    // runs and makes its write visible before result is returned.
    std::thread t([&] { result = f(); });
    t.join();
    return result;
}

// Ownership is counted. The two waits at the start need two releases before another thread can get
// in, and the test looks at the mutex from outside after the first of them.
TEST(Kernel, MutexIsRecursiveForItsOwnerAndTimesOutForOthers) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // again, by its owner

    // A 20 ms limit makes the blocked case end as a timeout; an INFINITE wait here would hang the
    // test, since the owner is waiting for this thread.
    EXPECT_EQ(on_other_thread([&] { return WaitForSingleObject(m, 20); }), WAIT_TIMEOUT);
    // A thread that does not own the mutex cannot release it.
    EXPECT_EQ(on_other_thread([&] {
                  // The last error belongs to the calling thread in the Windows API, so it is
                  // cleared and read inside the lambda, next to the call it describes.
                  SetLastError(0);
                  return ReleaseMutex(m) == FALSE && GetLastError() == ERROR_NOT_OWNER;
              }),
              true);

    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(on_other_thread([&] { return WaitForSingleObject(m, 20); }), WAIT_TIMEOUT)
        << "held once more";
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m)) << "no longer owned";

    // Now free: another thread takes it, and a waiter with INFINITE gets it when released.
    std::atomic<bool> taken{false}, release{false};
    // The two flags fix the order. The main thread tries the mutex only after taken is set, and
    // the holder keeps it until release is set, so the zero wait in between has to time out.
    std::thread holder([&] {
        WaitForSingleObject(m, INFINITE);
        taken = true;
        while (!release) std::this_thread::yield();
        ReleaseMutex(m);
    });
    while (!taken) std::this_thread::yield();
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    release = true;
    // The holder may or may not have let go by now, and INFINITE covers both cases. This thread
    // then owns the mutex and owes one release.
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    holder.join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

// Creating the mutex as owned counts as one acquisition: a single release frees it, although its
// creator never waited for it.
TEST(Kernel, MutexCreatedOwnedBelongsToItsCreator) {
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(on_other_thread([&] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(on_other_thread([&] {
                  DWORD r = WaitForSingleObject(m, 0);
                  // The thread gives the mutex back before it ends, because ownership is tied to
                  // the thread and nobody else could release it.
                  if (r == WAIT_OBJECT_0) ReleaseMutex(m);
                  return r;
              }),
              WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(Kernel, AutoResetEventReleasesOneWaitPerSignal) {
    // The two FALSE arguments ask for auto-reset and for an event that starts unset, hence the
    // timeout of the first wait.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the wait reset it";

    // Two waiters, one signal: exactly one gets through.
    std::atomic<int> through{0};
    // The 100 ms limit lets the waiter that gets nothing give up, so both joins return. The
    // counter is atomic because both threads could reach the increment if the event let two
    // through.
    auto waiter = [&] {
        if (WaitForSingleObject(e, 100) == WAIT_OBJECT_0) ++through;
    };
    std::thread a(waiter), b(waiter);
    // The order of signal and waits does not matter: if no thread waits yet, the event stays set
    // until the first wait takes it.
    SetEvent(e);
    a.join();
    b.join();
    EXPECT_EQ(through.load(), 1);

    // A signal set before the wait is not lost.
    SetEvent(e);
    // If the signal set beforehand were lost, this INFINITE wait would hang instead of failing an
    // expectation.
    EXPECT_EQ(on_other_thread([&] { return WaitForSingleObject(e, INFINITE); }), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Kernel, ManualResetEventStaysSetUntilReset) {
    // Manual reset and set from the start, so two waits in a row succeed without any SetEvent, and
    // only ResetEvent makes the third time out.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Kernel, ClosedOrUnknownHandlesAreRefused) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(e));
    // Cleared first, so that the code read below comes from the second close and is not left over
    // from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(e));
    int not_a_handle = 0;
    // The address of a plain int is a valid pointer but no handle, so the call must tell the two
    // apart and refuse.
    EXPECT_FALSE(ReleaseMutex(&not_a_handle));
}

TEST(Kernel, ThreadIdsAreTheKernelsAndDiffer) {
    // On Linux the main thread's id equals the process id, which gives a known value to compare
    // with. This holds only while the test body runs on the main thread.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::getpid()));  // gtest's main thread
    EXPECT_NE(on_other_thread([] { return GetCurrentThreadId(); }), GetCurrentThreadId());
}

TEST(Kernel, CopyFileReplacesOrRefusesAnExistingTarget) {
    TempDir dir;
    std::vector<std::uint8_t> content(200000);
    // The cast keeps the low byte, so the pattern repeats every 256 bytes: index 257 holds 1.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    vtapa::test::write_all(dir.file("source"), content);
    vtapa::test::write_text(dir.file("target"), "old");

    SetLastError(0);
    // TRUE means fail if the target exists. The target is read afterwards to show that the refusal
    // left its three bytes alone.
    EXPECT_FALSE(CopyFileA(dir.file("source").c_str(), dir.file("target").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(vtapa::test::read_all(dir.file("target")),
              std::vector<std::uint8_t>({'o', 'l', 'd'}));

    EXPECT_TRUE(CopyFileA(dir.file("source").c_str(), dir.file("target").c_str(), FALSE));
    EXPECT_EQ(vtapa::test::read_all(dir.file("target")), content);
    // With no target in the way, the same flag does not stop the copy.
    EXPECT_TRUE(CopyFileA(dir.file("source").c_str(), dir.file("fresh").c_str(), TRUE));
    EXPECT_EQ(vtapa::test::read_all(dir.file("fresh")), content);

    SetLastError(0);
    EXPECT_FALSE(CopyFileA(dir.file("absent").c_str(), dir.file("other").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The source exists here and the target's folder does not, which gives the path error instead
    // of the file error above.
    EXPECT_FALSE(CopyFileA(dir.file("source").c_str(), dir.file("no/such/folder").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // The iterator gives entries in no fixed order, so the names are sorted first. The list must
    // match exactly, which also covers what the refused copies might have left.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh", "source", "target"}));
}

TEST(Kernel, FoldersAndFileDeletion) {
    TempDir dir;
    std::string folder = dir.file("made");
    EXPECT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last part of the path is created; a missing parent is an error and is not made on
    // the way.
    EXPECT_FALSE(CreateDirectoryA(dir.file("no/parent").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    vtapa::test::write_text(folder + "/f", "x");
    EXPECT_TRUE(DeleteFileA((folder + "/f").c_str()));
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA((folder + "/f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The folder is empty by now, so the refusal is about it being a folder, not about its
    // contents.
    EXPECT_FALSE(DeleteFileA(folder.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The working directory is shared by the whole process, so it is put back at the end for the
    // tests that follow.
    auto before = std::filesystem::current_path();
    EXPECT_TRUE(SetCurrentDirectoryA(folder.c_str()));
    // The system reports the working directory with symbolic links resolved, so the expected path
    // is resolved too.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(folder));
    EXPECT_FALSE(SetCurrentDirectoryA(dir.file("absent").c_str()));
    std::filesystem::current_path(before);
}

// Linked statically into this test, the library's own file is the test program.
TEST(Kernel, TheLibrarysOwnModuleAndItsFile) {
    // The Windows name matches in any of these cases, and the Linux file name leads to the module
    // as well.
    for (const char* name : {"VTAPA.DLL", "vtapa.dll", "Vtapa.Dll", "libvtapa.so"}) {
        HMODULE m = LoadLibraryA(name);
        ASSERT_NE(m, nullptr) << name;
        // GetModuleHandleA takes no reference of its own, so the one FreeLibrary below pairs with
        // the load.
        EXPECT_EQ(GetModuleHandleA(name), m);
        EXPECT_TRUE(FreeLibrary(m));
    }
    EXPECT_EQ(LoadLibraryA("ktvt32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("ktvt32"), nullptr);

    HMODULE self = LoadLibraryA("VTAPA.DLL");
    char file[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, file, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n, std::strlen(file));
    EXPECT_EQ(std::filesystem::path(file), std::filesystem::canonical("/proc/self/exe"));

    // Too small a buffer: cut, terminated, the buffer size returned.
    char small[5];
    // Five bytes hold four characters and the NUL, yet the result is 5. A call that fits returns
    // the length without the NUL, so a result equal to the buffer size tells the caller that the
    // path was cut.
    EXPECT_EQ(GetModuleFileNameA(self, small, sizeof small), sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    FreeLibrary(self);
}

TEST(Kernel, VersionResourceOnlyForTheLibrarysOwnFile) {
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(LoadLibraryA("VTAPA.DLL"), self, MAX_PATH), 0u);
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeA(self, &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(self, 0, size, block.data()));
    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &fixed, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    auto* info = static_cast<VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00000005u);
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &fixed, &length));
    // A short buffer and the error numbers, as Windows has them: system_calls_test.cpp.

    TempDir dir;
    vtapa::test::write_text(dir.file("other.dll"), "MZ");
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.file("other.dll").c_str(), &handle), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.file("absent.dll").c_str(), &handle), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("", &handle), 0u);
    std::vector<unsigned char> junk(size, 0);
    EXPECT_FALSE(VerQueryValueA(junk.data(), "\\", &fixed, &length));
}

TEST(Kernel, OperatingSystemVersionFromTheKernelRelease) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    unsigned major = 0, minor = 0, build = 0;
    // Scanning stops at the first text that does not fit, so 6.1.0-generic gives 6, 1 and 0, and a
    // part that is missing keeps its 0.
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

    OSVERSIONINFOA info{};
    // The caller has to state the structure's size first; the zeroed structure at the end of the
    // test is refused because it does not.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
    EXPECT_EQ(info.dwBuildNumber, build);

    OSVERSIONINFOA unsized{};
    EXPECT_FALSE(GetVersionExA(&unsized));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The file layer and file stamps on Windows (src/base/*_win32.cpp): regular files only,
// bounded reads, whole replacement or nothing, the lock, failures through errno with the
// thread's last-error value left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_layer.h"
#include "base/file_stamp.h"
#include "platform/windows.h"
#include "test_support.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the file layer, file stamps and CopyFileA on real files, each test in its own
// temporary folder. Contents are written and read back through the test helpers or the layer
// itself and compared as byte vectors made by bytes_of, while others_in shows whether an operation
// left a stray file behind. The layer's failures are read from errno, CopyFileA's from
// GetLastError. Two tests hold a file or a lock in an inner scope while a second thread waits for
// it, and join that thread only after the scope has ended.
Bytes bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The names in folder that are not in expected.
std::vector<std::string> others_in(const std::string& folder, std::vector<std::string> expected) {
    std::vector<std::string> found;
    // Looks at direct entries only, without descending. An expected name that is absent goes
    // unreported, so an empty result does not prove that the expected files exist.
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            found.push_back(name);
    }
    return found;
}

TEST(WindowsFileLayer, ReadsRegularFilesOnlyAndSaysWhyThroughErrno) {
    test::TempDir dir;
    test::write_text(dir.file("plain"), "0123456789");
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::string path;
        // A missing file and a missing folder on the way both give ENOENT. A folder and the NUL
        // device exist but are not regular files, which gives EINVAL.
        int error;  // 0: opens
    } cases[] = {
        {dir.file("plain"), 0},        {dir.path() + "\\plain", 0},
        {dir.file("missing"), ENOENT}, {dir.file("no-folder/missing"), ENOENT},
        {dir.file("folder"), EINVAL},  {"NUL", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A marker that must survive the call, whether it succeeds or fails. errno is cleared as
        // well, so a value left by the previous case cannot satisfy the check.
        SetLastError(0x5A5A);
        errno = 0;
        auto file = RegularFile::open(c.path);
        EXPECT_EQ(file.has_value(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(GetLastError(), 0x5A5Au) << "the last-error value is the host's";
        if (file) {
            EXPECT_EQ(file->size(), 10u);
        }
    }
}

TEST(WindowsFileLayer, ReadsNoMoreThanTheBound) {
    test::TempDir dir;
    test::write_text(dir.file("ten"), "0123456789");
    // A bound below the file's size cuts the content without an error: 4 of the 10 bytes come
    // back.
    EXPECT_EQ(read_regular_file(dir.file("ten"), 4), bytes_of("0123"));
    EXPECT_EQ(read_regular_file(dir.file("ten"), 100), bytes_of("0123456789"));

    std::uint8_t area[10];
    auto exact = RegularFile::open(dir.file("ten"));
    ASSERT_TRUE(exact);
    // An area of exactly the file's size is enough; no spare byte is needed to detect the end.
    EXPECT_EQ(exact->read_whole(area), std::optional<std::size_t>(10));
    std::uint8_t small[9];
    auto longer = RegularFile::open(dir.file("ten"));
    ASSERT_TRUE(longer);
    EXPECT_FALSE(longer->read_whole(small)) << "a file longer than the area is refused";
    // Unlike read_whole, this call fills the area and reports 9, leaving the tenth byte unread.
    EXPECT_EQ(read_regular_file_into(dir.file("ten"), small), std::optional<std::size_t>(9));
}

TEST(WindowsFileLayer, ReplacesAFileWholeOrLeavesIt) {
    test::TempDir dir;
    const std::string target = dir.file("data.ktd");
    ASSERT_TRUE(write_file_atomic(target, bytes_of("first"), FileMode::kOwnerOnly));
    // The second write meets an existing target, so it tests replacement where the first tested
    // creation.
    ASSERT_TRUE(write_file_atomic(target, bytes_of("second"), FileMode::kOwnerOnly));
    EXPECT_EQ(test::read_all(target), bytes_of("second"));
    EXPECT_TRUE(others_in(dir.path(), {"data.ktd"}).empty()) << "no temporary file is left";

    {
        // Dropped before its commit: the target stays, the temporary file goes.
        auto file = AtomicFile::create(target, FileMode::kOwnerOnly);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("never")));
        // Even a finished file is not yet in place; only commit() puts it under the target's name.
        ASSERT_TRUE(file->finish());
    }
    EXPECT_EQ(test::read_all(target), bytes_of("second"));
    EXPECT_TRUE(others_in(dir.path(), {"data.ktd"}).empty());

    // Kept: an existing target is not replaced, a missing one is made.
    auto kept = AtomicFile::create(target, FileMode::kOwnerOnly);
    ASSERT_TRUE(kept && kept->write(bytes_of("third")));
    // Cleared so that EEXIST can only come from the commit that follows.
    errno = 0;
    EXPECT_FALSE(kept->commit(Existing::kKept));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::read_all(target), bytes_of("second"));
    auto fresh = AtomicFile::create(dir.file("new.ktd"), FileMode::kOwnerOnly);
    ASSERT_TRUE(fresh && fresh->write(bytes_of("made")));
    EXPECT_TRUE(fresh->commit(Existing::kKept));
    EXPECT_EQ(test::read_all(dir.file("new.ktd")), bytes_of("made"));

    // A folder in the target's place is never replaced.
    std::filesystem::create_directory(dir.file("folder.ktd"));
    auto blocked = AtomicFile::create(dir.file("folder.ktd"), FileMode::kOwnerOnly);
    ASSERT_TRUE(blocked);
    // Creating the AtomicFile succeeds although a folder holds the name; replaceable() tells the
    // caller beforehand that a commit could not work.
    EXPECT_FALSE(blocked->replaceable());
    EXPECT_FALSE(write_file_atomic(dir.file("folder.ktd"), bytes_of("x"), FileMode::kOwnerOnly));
    // The folder must still be there after the failed write, not removed to make room.
    EXPECT_TRUE(is_folder(dir.file("folder.ktd")));
}

TEST(WindowsFileLayer, CopiesAndMakesFoldersWithEitherSeparator) {
    test::TempDir dir;
    // Mixes both separators in one path, and none of the three levels exists yet.
    const std::string nested = dir.path() + "\\a/b\\c";
    ASSERT_TRUE(create_folders(nested, FolderMode::kOwnerOnly));
    EXPECT_TRUE(is_folder(dir.file("a/b/c")));
    EXPECT_TRUE(create_folders(nested, FolderMode::kOwnerOnly)) << "made already";
    test::write_text(dir.file("a/file"), "x");
    errno = 0;
    // "a/file" is a regular file in the middle of the path, so no folder can be made below it.
    EXPECT_FALSE(create_folders(dir.file("a/file/d"), FolderMode::kOwnerOnly));
    EXPECT_EQ(errno, ENOTDIR);

    auto real = real_path(dir.path() + "\\a\\b\\..\\.\\b");
    ASSERT_TRUE(real);
    // "\a\b\..\.\b" steps out of b and back in, giving "/a/b". Only these last 4 characters are
    // compared, as the resolved path of the temporary folder may be spelled differently.
    EXPECT_EQ(test::slashed(*real).substr(test::slashed(*real).size() - 4), "/a/b");
    EXPECT_FALSE(real_path(dir.file("missing")));

    test::write_text(dir.file("from"), "copied");
    EXPECT_EQ(copy_file_atomic(dir.file("from"), dir.file("to"), FileMode::kOwnerOnly),
              CopyResult::kCopied);
    EXPECT_EQ(test::read_all(dir.file("to")), bytes_of("copied"));
    // The result names the source as the failing side, even though the target "to" exists from the
    // copy above.
    EXPECT_EQ(copy_file_atomic(dir.file("missing"), dir.file("to"), FileMode::kOwnerOnly),
              CopyResult::kSourceFailed);
}

TEST(WindowsFileLayer, AReplacementWaitsForAReaderToCloseTheTarget) {
    test::TempDir dir;
    const std::string target = dir.file("vt_local.ktd");
    ASSERT_TRUE(write_file_atomic(target, bytes_of("old"), FileMode::kOwnerOnly));
    std::atomic<bool> replaced{false};
    // Declared outside the reader's scope so that it can be joined after the reader has closed.
    // Joining inside would wait for a writer that is itself waiting for the reader.
    std::thread writer;
    {
        auto reader = RegularFile::open(target);
        // Checked before the thread starts: a fatal failure returns from the test, and destroying
        // a thread that is still joinable would end the program.
        ASSERT_TRUE(reader);
        writer = std::thread(
            [&] { replaced = write_file_atomic(target, bytes_of("new"), FileMode::kOwnerOnly); });
        Sleep(100);  // the writer tries while the reader holds the file
    }
    writer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(test::read_all(target), bytes_of("new"));
    // The attempts made while the reader held the target must not leave temporary files either.
    EXPECT_TRUE(others_in(dir.path(), {"vt_local.ktd"}).empty());
}

TEST(WindowsFiles, CopyFileAReplacesTheTargetWholeWithTheSystemsResults) {
    test::TempDir dir;
    test::write_text(dir.file("staged"), "new content");
    test::write_text(dir.file("installed"), "old");
    // FALSE allows an existing target to be replaced. The new content is longer than the old, and
    // it must arrive whole.
    ASSERT_TRUE(CopyFileA(dir.file("staged").c_str(), dir.file("installed").c_str(), FALSE));
    EXPECT_EQ(test::read_all(dir.file("installed")), bytes_of("new content"));
    EXPECT_TRUE(others_in(dir.path(), {"staged", "installed"}).empty());

    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        const char* what;
        std::string from, to;
        BOOL fail_if_exists;
        // The expected codes keep near cases apart: a missing source file is ERROR_FILE_NOT_FOUND,
        // a missing folder for the target is ERROR_PATH_NOT_FOUND.
        DWORD error;
    } cases[] = {
        {"the target exists", dir.file("staged"), dir.file("installed"), TRUE, ERROR_FILE_EXISTS},
        {"no source", dir.file("missing"), dir.file("installed"), FALSE, ERROR_FILE_NOT_FOUND},
        {"a folder as the source", dir.file("folder"), dir.file("installed"), FALSE,
         ERROR_ACCESS_DENIED},
        {"no target folder", dir.file("staged"), dir.file("none/installed"), FALSE,
         ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(CopyFileA(c.from.c_str(), c.to.c_str(), c.fail_if_exists));
        EXPECT_EQ(GetLastError(), c.error);
        // Repeated after each case, since a refused copy must leave the installed file as it was.
        EXPECT_EQ(test::read_all(dir.file("installed")), bytes_of("new content"));
    }
}

TEST(WindowsFileLayer, TheLockKeepsASecondHolderWaiting) {
    test::TempDir dir;
    const std::string path = dir.file("list.ktd");
    std::atomic<bool> second_holds{false};
    std::thread second;
    {
        FileLock first(path);
        ASSERT_TRUE(first.locked());
        second = std::thread([&] {
            FileLock lock(path);
            // Reached only once the FileLock constructor has returned, so the flag stays false
            // while the second holder waits.
            second_holds = lock.locked();
        });
        // However long the first holds it, the second does not get it meanwhile.
        Sleep(200);
        EXPECT_FALSE(second_holds.load());
    }
    // The first lock has been released by the end of the scope above; joining before that would
    // block both sides forever.
    second.join();
    EXPECT_TRUE(second_holds.load());
}

TEST(WindowsFileStamp, TellsVersionsOfAFileApart) {
    test::TempDir dir;
    const std::string path = dir.file("stamped");
    // A missing file has no stamp at all, rather than an empty one.
    EXPECT_FALSE(file_stamp(path));
    test::write_text(path, "one");
    const auto one = file_stamp(path);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->regular);
    EXPECT_EQ(one->size, 3u);
    EXPECT_EQ(file_stamp(path), one) << "the same file, the same stamp";
    // The size changes too, from 3 to 4 bytes, so the stamps differ even if both writes fall
    // within one tick of the file time.
    ASSERT_TRUE(write_file_atomic(path, bytes_of("two!"), FileMode::kOwnerOnly));
    const auto two = file_stamp(path);
    ASSERT_TRUE(two);
    EXPECT_NE(two, one) << "a file replaced in place";
    EXPECT_EQ(two->size, 4u);
    // A folder does get a stamp, so a caller who needs a file has to check regular.
    const auto folder = file_stamp(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->regular);
    // The file was written a moment ago, so it has not been unchanged for an hour, whereas a span
    // of zero is met at once.
    EXPECT_FALSE(settled_for(*two, std::chrono::hours(1)));
    EXPECT_TRUE(settled_for(*two, std::chrono::nanoseconds(0)));
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/file_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::read_all;
using test::TempDir;
using test::write_text;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// lstat looks at a link itself instead of its target, so a link left in place shows its own mode.
// A missing path gives 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename());
    // Directory order is unspecified; sorting lets the names be compared with fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileLayer, ReadsRegularFilesOnlyAndNeverPastTheBound) {
    TempDir dir;
    write_text(dir.file("file"), "0123456789");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink(dir.file("file"), dir.file("link"));
    struct Case {
        std::string path;
        Links links;
        int error;  // 0: read
    };
    const Case cases[] = {
        {dir.file("file"), Links::kRefused, 0},
        {dir.file("link"), Links::kFollowed, 0},
        {dir.file("link"), Links::kRefused, ELOOP},
        {dir.file("fifo"), Links::kRefused, EINVAL},  // opened without waiting, then refused
        {dir.file("folder"), Links::kRefused, EINVAL},
        {"/dev/zero", Links::kFollowed, EINVAL},
        {dir.file("absent"), Links::kRefused, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared so that a stale value from the previous case cannot pass for this one's error.
        errno = 0;
        auto whole = read_regular_file(c.path, 100, c.links);
        EXPECT_EQ(whole.has_value(), c.error == 0);
        if (whole) {
            EXPECT_EQ(*whole, bytes_of("0123456789"));
        } else {
            EXPECT_EQ(errno, c.error);
        }
        // Smaller than the 10-byte file, so a read that succeeds returns 4 and leaves the rest.
        std::uint8_t area[4];
        auto n = read_regular_file_into(c.path, area, c.links);
        EXPECT_EQ(n.has_value(), c.error == 0);
        if (n) {
            EXPECT_EQ(std::string(area, area + *n), "0123");
        }
    }
    EXPECT_EQ(read_regular_file(dir.file("file"), 4), bytes_of("0123"));
    // A bound of 0 still succeeds: the result holds an empty vector, not nullopt.
    EXPECT_EQ(read_regular_file(dir.file("file"), 0), bytes_of(""));

    // Read whole, or not at all when the file does not fit.
    auto file = RegularFile::open(dir.file("file"));
    ASSERT_TRUE(file);
    std::uint8_t ten[10], nine[9];
    EXPECT_EQ(file->read_whole(ten), 10u);
    // Opened again so the second read starts from the first byte. Ten bytes do not fit in nine,
    // and unlike the bounded reads above this gives nullopt, not a prefix.
    file = RegularFile::open(dir.file("file"));
    EXPECT_EQ(file->read_whole(nine), std::nullopt);
}

TEST(FileLayer, ARewriteTakesTheCallersModeWhateverTheOldFileHad) {
    TempDir dir;
    ::umask(022);
    for (FileMode mode : {FileMode::kOwnerOnly, FileMode::kPublished}) {
        // The mode goes into the name in decimal: 0600 gives f384 and 0644 gives f420, as listed
        // at the end.
        const std::string path = dir.file("f" + std::to_string(static_cast<unsigned>(mode)));
        ASSERT_TRUE(write_file_atomic(path, bytes_of("new"), mode));
        EXPECT_EQ(mode_of(path), static_cast<unsigned>(mode));
        // Over a file whose mode is the other one.
        ASSERT_EQ(::chmod(path.c_str(), mode == FileMode::kOwnerOnly ? 0644 : 0600), 0);
        ASSERT_TRUE(write_file_atomic(path, bytes_of("newer"), mode));
        EXPECT_EQ(mode_of(path), static_cast<unsigned>(mode));
        EXPECT_EQ(read_all(path), bytes_of("newer"));
    }
    // A link in place of the target is replaced, never written through.
    write_text(dir.file("elsewhere"), "kept");
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("linked"));
    ASSERT_TRUE(write_file_atomic(dir.file("linked"), bytes_of("mine"), FileMode::kOwnerOnly));
    EXPECT_EQ(read_all(dir.file("elsewhere")), bytes_of("kept"));
    // A link would report its own mode, 0777 on Linux, so 0600 shows that a new file took its
    // place.
    EXPECT_EQ(mode_of(dir.file("linked")), 0600u);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"elsewhere", "f384", "f420", "linked"}));
}

TEST(FileLayer, NothingChangesBeforeTheCommit) {
    TempDir dir;
    const std::string path = dir.file("target");
    write_text(path, "old");
    {
        auto staged = AtomicFile::create(path, FileMode::kOwnerOnly);
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->write(bytes_of("new")));
        ASSERT_TRUE(staged->finish());
        // finish does not publish anything: the target keeps its old content until a commit.
        EXPECT_EQ(read_all(path), bytes_of("old"));
    }  // dropped: its temporary file goes with it
    // The exact list fails if a temporary file of any name remains.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target"}));
    EXPECT_EQ(read_all(path), bytes_of("old"));

    {
        auto kept = AtomicFile::create(path, FileMode::kOwnerOnly);
        ASSERT_TRUE(kept && kept->write(bytes_of("new")));
        // With kKept, a target that already exists makes the commit fail with EEXIST instead of
        // being replaced.
        EXPECT_FALSE(kept->commit(Existing::kKept));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read_all(path), bytes_of("old"));
    }

    // A target folder that is missing, or a target that is a folder: nothing is left behind.
    EXPECT_FALSE(AtomicFile::create(dir.file("no/such/file"), FileMode::kOwnerOnly));
    std::filesystem::create_directory(dir.file("folder"));
    // A file cannot be renamed over a folder; the listing below shows that the failed write leaves
    // no temporary file.
    EXPECT_FALSE(write_file_atomic(dir.file("folder"), bytes_of("x"), FileMode::kOwnerOnly));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder", "target"}));
}

TEST(FileLayer, CopyIsWholeAndTellsWhichSideFailed) {
    TempDir dir;
    std::vector<std::uint8_t> content(200000);
    // As 7 is odd, the pattern repeats only every 256 bytes (byte 37 is 259, stored as 3), so a
    // short shift alters the bytes and a lost block alters the length.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    test::write_all(dir.file("source"), content);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(copy_file_atomic(dir.file("source"), dir.file("copy"), FileMode::kOwnerOnly),
              CopyResult::kCopied);
    EXPECT_EQ(read_all(dir.file("copy")), content);
    EXPECT_EQ(mode_of(dir.file("copy")), 0600u);
    // The earlier copy is already in place as the target, so the last read shows that neither
    // failure damages it.
    EXPECT_EQ(copy_file_atomic(dir.file("fifo"), dir.file("copy"), FileMode::kOwnerOnly),
              CopyResult::kSourceFailed);
    EXPECT_EQ(copy_file_atomic(dir.file("source"), dir.file("no/copy"), FileMode::kOwnerOnly),
              CopyResult::kTargetFailed);
    EXPECT_EQ(read_all(dir.file("copy")), content);
}

TEST(FileLayer, APrivateFileIsMadeOrRestrictedButNeverThroughALink) {
    TempDir dir;
    write_text(dir.file("open"), "rows");
    ASSERT_EQ(::chmod(dir.file("open").c_str(), 0644), 0);
    write_text(dir.file("elsewhere"), "kept");
    ASSERT_EQ(::chmod(dir.file("elsewhere").c_str(), 0644), 0);
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("linked"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        const char* name;
        PreparedFile result;
        unsigned mode;  // afterwards; 0: nothing there
    };
    // "linked" expects 0777 because mode_of reports the link itself; the mode of the file behind
    // it is checked after the loop.
    for (const Case& c :
         {Case{"new", PreparedFile::kReady, 0600}, Case{"open", PreparedFile::kReady, 0600},
          Case{"linked", PreparedFile::kCannotOpen, 0777},
          Case{"fifo", PreparedFile::kNotRegular, 0600},
          Case{"folder", PreparedFile::kCannotOpen, 0755},
          Case{"no/such", PreparedFile::kCannotOpen, 0}}) {
        SCOPED_TRACE(c.name);
        ::umask(022);
        EXPECT_EQ(prepare_private_file(dir.file(c.name)), c.result);
        EXPECT_EQ(mode_of(dir.file(c.name)), c.mode);
    }
    EXPECT_EQ(read_all(dir.file("open")), bytes_of("rows")) << "kept as it was";
    EXPECT_EQ(mode_of(dir.file("elsewhere")), 0644u);
}

// A cache keeps what it decoded while the stamp stands: a same-size rewrite, a file renamed
// over the old one and a link (when links are refused) must each read as another file.
TEST(FileStamp, TellsVersionsAndLinksApart) {
    TempDir dir;
    write_text(dir.file("data"), "one");
    const auto first = file_stamp(dir.file("data"));
    ASSERT_TRUE(first && first->regular);
    EXPECT_EQ(file_stamp(dir.file("data")), first) << "unchanged";
    // An hour cannot have passed since the write, so the stamp is not settled for that span, while
    // a span of zero is met at once.
    EXPECT_FALSE(settled_for(*first, std::chrono::hours(1))) << "just written";
    EXPECT_TRUE(settled_for(*first, std::chrono::nanoseconds(0)));

    ASSERT_TRUE(write_file_atomic(dir.file("data"), bytes_of("two"), FileMode::kOwnerOnly));
    const auto replaced = file_stamp(dir.file("data"));
    ASSERT_TRUE(replaced);
    // Both texts have three bytes, so size cannot tell them apart. The old file still exists while
    // its replacement is written, so the two cannot share an inode number.
    EXPECT_NE(replaced->inode, first->inode) << "renamed over";

    std::filesystem::create_symlink(dir.file("data"), dir.file("link"));
    EXPECT_EQ(file_stamp(dir.file("link")), replaced) << "followed";
    // A refused link still yields a stamp, with regular false; nullopt is what a missing path
    // gives.
    const auto link = file_stamp(dir.file("link"), Links::kRefused);
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->regular);
    EXPECT_FALSE(file_stamp(dir.file("missing")));
}

}  // namespace
}  // namespace vtapa

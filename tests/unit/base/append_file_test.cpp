// SPDX-License-Identifier: Apache-2.0
#include "base/append_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "test_support.h"

namespace vtapa {
namespace {

using std::chrono::milliseconds;

TEST(AppendFile, AddsAtTheEndOfWhatIsThereAndCreatesWithTheCallersMode) {
    test::TempDir dir;
    const std::string kept = dir.file("kept.log"), made = dir.file("made.log");
    test::write_text(kept, "old\n");
    const std::atomic<bool> never{false};
    // A fixed umask makes the mode check repeatable: 022 clears none of the bits in 0640, while
    // 077 could cost the group its read bit.
    const mode_t umask_was = ::umask(022);
    for (const std::string& path : {kept, made}) {
        auto file = AppendFile::open(path, FileMode::kGroupReadable);
        ASSERT_TRUE(file) << path;
        EXPECT_TRUE(file->append("one\n", never, milliseconds(10)));
        EXPECT_TRUE(file->append("two\n", never, milliseconds(10)));
    }
    ::umask(umask_was);
    const auto text = [](const std::string& path) {
        const auto bytes = test::read_all(path);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(kept), "old\none\ntwo\n");
    EXPECT_EQ(text(made), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(AppendFile::open(dir.file("no/such.log"), FileMode::kGroupReadable));
}

TEST(AppendFile, AFifoIsRefusedWithoutAReaderAndGivenUpOnWhenFull) {
    test::TempDir dir;
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto unread = AppendFile::open(fifo, FileMode::kGroupReadable);
    // Saved at once, before the assertion's own calls can change errno.
    const int why = errno;
    EXPECT_FALSE(unread) << "no reader: no wait";
    EXPECT_EQ(why, ENXIO);
    // O_NONBLOCK lets this open return with no writer yet. It stays open so that the next
    // AppendFile::open finds a reader.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto file = AppendFile::open(fifo, FileMode::kGroupReadable);
    ASSERT_TRUE(file);
    const std::string more(1 << 20, 'x');  // more than the pipe holds; nobody reads it
    const std::atomic<bool> give_up{true};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file->append(more, give_up, milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vtapa

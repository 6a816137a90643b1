// SPDX-License-Identifier: Apache-2.0
#include "crypto/checksum_list.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/md5.h"
#include "test_support.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The entry a name and a content should get.
Bytes entry(const std::string& name, const std::string& content) {
    // An MD5 digest has 16 bytes: the name's fills bytes 0 to 15, the content's 16 to 31. The name
    // is hashed without its folder.
    Bytes out(32);
    md5_text(name.c_str(), out.data());
    const auto digest = md5_bytes(as_bytes(content));
    std::copy(digest.begin(), digest.end(), out.begin() + 16);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

#ifndef _WIN32
// Runs body in a child process and gives its exit status (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

class ChecksumList : public testing::Test {
  protected:
    // Declared before folder because members are initialised in this order and folder asks user
    // for its path.
    test::IsolatedUser user;
    // Ends in a slash, as file names are appended to it directly.
    const std::string folder = user.data_folder();

    void put(const std::string& name, const std::string& content) {
        test::write_text(folder + name, content);
    }
    Bytes list() const { return test::read_all(folder + "md5.ktd"); }
    bool has_list() const { return test::file_exists(folder + "md5.ktd"); }
    void set_list(const Bytes& bytes) const { test::write_all(folder + "md5.ktd", bytes); }
    int update(const std::string& name) const {
        return checksum_list_update(name.c_str(), folder.c_str());
    }
    // A new list, made by the update of a missing one.
    int create(const std::string& names) const {
        std::filesystem::remove(folder + "md5.ktd");
        return update(names);
    }
    bool temporary_files_left() const {
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind("md5.ktd.tmp", 0) == 0) return true;
        return false;
    }
};

TEST_F(ChecksumList, AppendsNewNamesAndRefreshesKnownOnesInPlace) {
    put("edatpuk.ktd", "public");
    put("edatprk.ktd", "private");
    ASSERT_EQ(update("edatpuk.ktd"), 1);
    EXPECT_EQ(list(), entry("edatpuk.ktd", "public")) << "a missing list gets one entry";
    ASSERT_EQ(update("edatprk.ktd"), 1);
    EXPECT_EQ(list(), entry("edatpuk.ktd", "public") + entry("edatprk.ktd", "private"));

    // The name is already listed, so only bytes 16 to 31 of the list change and the second entry
    // keeps its place.
    put("edatpuk.ktd", "public, changed");
    ASSERT_EQ(update("edatpuk.ktd"), 1);
    EXPECT_EQ(list(), entry("edatpuk.ktd", "public, changed") + entry("edatprk.ktd", "private"));
    EXPECT_FALSE(temporary_files_left());
}

TEST_F(ChecksumList, NamesDifferingOnlyInCaseHaveEntriesOfTheirOwn) {
    put("edatpuk.ktd", "same");
    put("EDATPUK.KTD", "same");
    ASSERT_EQ(update("edatpuk.ktd"), 1);
    ASSERT_EQ(update("EDATPUK.KTD"), 1);
    ASSERT_EQ(update("edatpuk.ktd"), 1);
    EXPECT_EQ(list(), entry("edatpuk.ktd", "same") + entry("EDATPUK.KTD", "same"));
}

// Only lists of 1 to 199 whole entries are changed: a full list can no longer be changed
// and an empty or cut one is not repaired.
TEST_F(ChecksumList, OnlyListsOfWholeEntriesBelowTheLimitAreChanged) {
    put("new.ktd", "content");
    // 199 * 32 = 6368 bytes leave room for one more entry, while 6400 are full. An empty file is
    // refused, although a missing one is created.
    struct Case {
        const char* what;
        std::size_t size;
        int result;
    } cases[] = {
        {"199 entries", 199 * 32, 1},  {"200 entries", 200 * 32, 0},
        {"past 200 entries", 6500, 0}, {"empty", 0, 0},
        {"33 bytes", 33, 0},           {"31 bytes", 31, 0},
    };
    for (const auto& c : cases) {
        Bytes old(c.size);
        for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
        set_list(old);
        EXPECT_EQ(update("new.ktd"), c.result) << c.what;
        EXPECT_EQ(list(), c.result ? old + entry("new.ktd", "content") : old) << c.what;
    }
}

TEST_F(ChecksumList, FilesThatCannotBeReadAreNotRecorded) {
    EXPECT_EQ(update("absent.ktd"), 0);
    EXPECT_FALSE(has_list()) << "no list is created for a missing file";

    put("a.ktd", "a");
    ASSERT_EQ(update("a.ktd"), 1);
    EXPECT_EQ(update("absent.ktd"), 0);
    // The first 255 characters name a file that exists, so a name cut to that length would be
    // found and recorded. The update must fail instead.
    const std::string long_name(1024, 'n');
    put(long_name.substr(0, 255), "n");
    EXPECT_EQ(update(long_name), 0);
    EXPECT_EQ(list(), entry("a.ktd", "a"));
}

TEST_F(ChecksumList, CreateWritesTheNamedFilesInOrder) {
    put("a.ktd", "alpha");
    put("b.ktd", "beta");
    // Entries follow the order of the names, not the alphabet, and the empty names between and
    // around the semicolons are skipped.
    ASSERT_EQ(create(";b.ktd;;a.ktd;"), 1);
    EXPECT_EQ(list(), entry("b.ktd", "beta") + entry("a.ktd", "alpha"));

    ASSERT_EQ(create(";;"), 1);
    EXPECT_TRUE(has_list());
    EXPECT_EQ(list(), Bytes()) << "no names give an empty list";
}

TEST_F(ChecksumList, CreateFailuresLeaveNoList) {
    put("a.ktd", "alpha");
    std::string two_hundred_and_one;
    for (int i = 0; i < 201; ++i) {
        put("f" + std::to_string(i), "x");
        two_hundred_and_one += "f" + std::to_string(i) + ";";
    }
    struct Case {
        const char* what;
        std::string names;
        std::string folder;
    } cases[] = {
        {"a file that is missing", "a.ktd;absent.ktd", folder},
        {"201 names", two_hundred_and_one, folder},
        {"1024 characters", "a.ktd;" + std::string(1018, ';'), folder},
        {"a folder of 261 characters", "a.ktd", folder + std::string(261 - folder.size(), '/')},
    };
    for (const auto& c : cases) {
        ASSERT_GT(c.folder.size(), 0u);
        EXPECT_EQ(checksum_list_update(c.names.c_str(), c.folder.c_str()), 0) << c.what;
        EXPECT_FALSE(has_list()) << c.what;
    }
    // Just inside the limits.
    EXPECT_EQ(create("a.ktd;" + std::string(1017, ';')), 1);
    EXPECT_EQ(create(two_hundred_and_one.substr(0, two_hundred_and_one.rfind("f200"))), 1);
    EXPECT_EQ(list().size(), 200u * 32);
}

TEST_F(ChecksumList, CheckAlwaysPasses) {
    EXPECT_EQ(checksum_list_check("edatpuk.ktd", folder.c_str()), 1);
    set_list(Bytes(33));
    EXPECT_EQ(checksum_list_check("edatpuk.ktd", folder.c_str()), 1);
}

// The cases below need child processes, resource limits or POSIX file modes: POSIX only.
#ifndef _WIN32

// A disk that fills up in the middle of the rewrite, refreshing an entry and appending one:
// the old list stays whole.
TEST_F(ChecksumList, FullDiskDuringTheRewriteLeavesTheOldList) {
    put("a.ktd", "alpha");
    put("b.ktd", "beta");
    ASSERT_EQ(update("a.ktd"), 1);
    put("a.ktd", "alpha, changed");
    const Bytes old = list();
    for (const char* name : {"a.ktd", "b.ktd"}) {
        const int result = in_child([&] {
            // By default SIGXFSZ would kill the child. Ignored, it lets the write fail with EFBIG,
            // so that update can return 0.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{16, 16};  // files stop growing at 16 bytes
            // 99 is neither result of update, so a failed setup is not taken for a refusal.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
            return update(name);
        });
        EXPECT_EQ(result, 0) << name;
        EXPECT_EQ(list(), old) << name;
        EXPECT_FALSE(temporary_files_left()) << name;
    }
}

// The new list is written, but renaming it over the old one is refused. A sticky folder
// refuses to replace another user's file even for root once it gives up CAP_FOWNER; for
// other users a read-only folder stops the rewrite.
TEST_F(ChecksumList, RefusedRenameLeavesTheOldList) {
    put("a.ktd", "alpha");
    put("b.ktd", "beta");
    ASSERT_EQ(update("a.ktd"), 1);
    const Bytes old = list();
    const std::string dir = folder.substr(0, folder.size() - 1);
    const bool root = ::geteuid() == 0;
    // In a sticky folder a file can be replaced only by its owner, the folder's owner or a holder
    // of CAP_FOWNER. File and folder both go to user 65534, which leaves root nothing but the
    // capability to rely on.
    if (root) {
        // A user namespace may have no other user to give them to.
        if (::chown(dir.c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "no second user to own the folder";
        ASSERT_EQ(::chown((folder + "md5.ktd").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    } else {
        ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    }
    const int result = in_child([&] {
        if (root) {
            // Version 3 spreads the capability bits over two 32-bit structures, hence caps[2] and
            // the division by 32; pid 0 means the calling process.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2] = {};
            // The current sets are read first so that CAP_FOWNER is the only bit that changes.
            if (::syscall(SYS_capget, &header, caps) != 0) return 99;
            caps[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
            if (::syscall(SYS_capset, &header, caps) != 0) return 99;
        }
        return update("b.ktd");
    });
    // The folder is opened up again before the checks, since the last update has to succeed in it.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (root) {
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(list(), old);
    EXPECT_FALSE(temporary_files_left());
    EXPECT_EQ(update("b.ktd"), 1) << "the same update goes through once the folder allows it";
}

// Every update holds the list's lock from its read to its rename, so processes that update
// at once keep each other's entries.
TEST_F(ChecksumList, ProcessesUpdatingAtOnceKeepEachOthersEntries) {
    constexpr int kProcesses = 4, kEach = 6;
    put("first.ktd", "first");
    ASSERT_EQ(update("first.ktd"), 1);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i) put("p" + std::to_string(p) + "_" + std::to_string(i), "x");

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i)
                if (update("p" + std::to_string(p) + "_" + std::to_string(i)) != 1) ::_exit(1);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Bytes all = list();
    ASSERT_EQ(all.size(), 32u * (1 + kProcesses * kEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            const Bytes e = entry("p" + std::to_string(p) + "_" + std::to_string(i), "x");
            EXPECT_NE(std::search(all.begin(), all.end(), e.begin(), e.end()), all.end())
                << p << "_" << i;
        }
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace vtapa

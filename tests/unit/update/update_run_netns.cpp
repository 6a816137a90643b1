// SPDX-License-Identifier: Apache-2.0
// Whole update runs against two real web servers (nginx on 127.0.0.2 and 127.0.0.3, port
// 80) and, where an answer must misbehave, a small server of our own. The server list is
// written beside this executable, which is the library's own folder when the update is
// linked in statically; the runs of this file are serial.
#include "update/update_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/wininet_test_server.h"
#include "crypto/md5.h"
#include "nginx_server.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "update/server_list.h"

namespace {

using namespace vtapa;
using test::file_exists;
using test::read_all;

const char* const kPrimary = "127.0.0.2";
// Whatever proxy the machine names, these servers are reached directly.
const vtapa::test::ScopedEnv kNoProxy("no_proxy", std::string("*"));
const char* const kSecondary = "127.0.0.3";
const char* const kDataFiles[] = {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"};

std::string version_file(unsigned v) {
    char text[32];
    std::snprintf(text, sizeof text, "version_%X\r\nnotes\r\n", v);
    return text;
}

// What a server offers: three version files and the four data files, their contents tagged
// with the server's name.
std::map<std::string, std::string> offer(const std::string& tag, unsigned kt, unsigned ktco,
                                         unsigned p2g) {
    return {{"sudatlst.ktd", version_file(kt)},
            {"ktco.ver", version_file(ktco)},
            {"sudatp2g.ver", version_file(p2g)},
            {"sudatpuk.v02", tag + " server directory"},
            {"ktco.ktd", tag + " ktco"},
            {"sudatp2g.ktd", tag + " p2g list"},
            {"sudatp2gb.ktd", tag + " check table"}};
}

std::string text_of(const std::string& path) {
    auto b = read_all(path);
    return {b.begin(), b.end()};
}

class UpdateRun : public ::testing::Test {
  protected:
    void SetUp() override {
        server_list_ = library_folder() + kServerListFile;
        set_server_list("ab cd\n" + std::string(kPrimary) + "\n" + kSecondary + "\n");
    }
    void TearDown() override { std::remove(server_list_.c_str()); }

    void set_server_list(const std::string& text) {
        test::write_all(server_list_, make_server_list(text));
    }

    // Starts both servers; false (and the test is skipped) without nginx.
    bool start_servers() {
        primary_ = std::make_unique<test::Nginx>(kPrimary);
        secondary_ = std::make_unique<test::Nginx>(kSecondary);
        return primary_->ready() && secondary_->ready();
    }
    static void publish(const test::Nginx& server,
                        const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) server.publish(name, content);
    }

    void write_record(const char* name, std::uint32_t v) {
        std::vector<std::uint8_t> b = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                       std::uint8_t(v >> 24)};
        test::write_all(user_.data_file(name), b);
    }
    // The four data files in the data folder are the server's.
    void expect_installed(const std::map<std::string, std::string>& files) {
        EXPECT_EQ(text_of(user_.data_file("sudatpuk.ktd")), files.at("sudatpuk.v02"));
        for (const char* name : {"ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"})
            EXPECT_EQ(text_of(user_.data_file(name)), files.at(name)) << name;
    }
    std::vector<std::uint8_t> record(const char* name) { return read_all(user_.data_file(name)); }
    static std::vector<std::uint8_t> le(std::uint32_t v) {
        return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                std::uint8_t(v >> 24)};
    }
    unsigned mode(const char* name) {
        struct stat st {};
        return ::stat(user_.data_file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    ino_t inode(const char* name) {
        struct stat st {};
        return ::stat(user_.data_file(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string staging() const { return user_.data_folder() + kStagingFolder + "/"; }
    std::vector<std::string> staged() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(staging()))
            names.push_back(e.path().filename());
        return names;
    }

    test::IsolatedUser user_;
    std::string server_list_;
    std::unique_ptr<test::Nginx> primary_, secondary_;
};

#define START_SERVERS_OR_SKIP() \
    if (!start_servers())       \
    GTEST_SKIP() << "nginx does not run here: " << (primary_ ? primary_->error_log() : "")

TEST_F(UpdateRun, FullRunInstallsRecordsAndChecksums) {
    START_SERVERS_OR_SKIP();
    const auto files = offer("primary", 0x1A, 3, 7);
    publish(*primary_, files);
    // Older files that others could read: what replaces them is the user's alone.
    for (const char* name : {"sudatpuk.ktd", "ktco.ktd", "kt.ini", "ktco.ini"}) {
        test::write_text(user_.data_file(name), std::string(4, '\0'));
        ASSERT_EQ(::chmod(user_.data_file(name).c_str(), 0644), 0);
    }

    ASSERT_EQ(ktapa_update(), 0);

    expect_installed(files);
    EXPECT_EQ(record("kt.ini"), le(0x1A));
    EXPECT_EQ(record("ktco.ini"), le(3));
    EXPECT_EQ(record("ktp2g.ini"), le(7));
    for (const char* name : {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd", "kt.ini",
                             "ktco.ini", "ktp2g.ini", "md5.ktd"})
        EXPECT_EQ(mode(name), 0600u) << name;

    // Each installed file has its entry in the checksum list: MD5 of the name, MD5 of the file.
    auto list = read_all(user_.data_file("md5.ktd"));
    ASSERT_EQ(list.size(), 4 * 32u);
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint8_t name_digest[16], content_digest[16];
        md5_text(kDataFiles[i], name_digest);
        ASSERT_EQ(md5_file(user_.data_file(kDataFiles[i]).c_str(), content_digest), 1);
        EXPECT_EQ(std::memcmp(list.data() + 32 * i, name_digest, 16), 0) << kDataFiles[i];
        EXPECT_EQ(std::memcmp(list.data() + 32 * i + 16, content_digest, 16), 0) << kDataFiles[i];
    }

    // Every file over its own request, in order; nothing from the secondary, nothing left staged.
    const std::vector<std::string> expected = {
        "GET /serverlist/sudatlst.ktd 200", "GET /serverlist/ktco.ver 200",
        "GET /serverlist/sudatp2g.ver 200", "GET /serverlist/sudatpuk.v02 200",
        "GET /serverlist/ktco.ktd 200",     "GET /serverlist/sudatp2g.ktd 200",
        "GET /serverlist/sudatp2gb.ktd 200"};
    EXPECT_EQ(primary_->requests(), expected);
    EXPECT_TRUE(secondary_->requests().empty());
    EXPECT_TRUE(staged().empty());

    // The library's folder is the current directory now.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd) + "/", library_folder());
}

TEST_F(UpdateRun, PrimaryWithoutListSendsTheAttemptToTheSecondary) {
    START_SERVERS_OR_SKIP();
    auto primary_files = offer("primary", 5, 5, 5);
    primary_files.erase("sudatlst.ktd");
    publish(*primary_, primary_files);
    const auto secondary_files = offer("secondary", 5, 5, 5);
    publish(*secondary_, secondary_files);

    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(secondary_files);
    EXPECT_EQ(primary_->requests(), std::vector<std::string>{"GET /serverlist/sudatlst.ktd 404"});
    EXPECT_EQ(secondary_->requests().size(), 7u);
}

// The first attempt fails at the secondary; the next one begins at the primary again, which
// now has its list.
TEST_F(UpdateRun, NextAttemptStartsAtThePrimary) {
    START_SERVERS_OR_SKIP();
    primary_.reset();  // the primary is a server of our own here
    const auto files = offer("primary", 2, 2, 2);
    int list_requests = 0;
    std::vector<std::string> served;
    std::mutex mutex;
    test::CannedServer primary(kPrimary, 80, [&](const std::string& request) {
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        std::string name = path.substr(path.rfind('/') + 1);
        std::lock_guard<std::mutex> lock(mutex);
        served.push_back(name);
        if (name == "sudatlst.ktd" && list_requests++ == 0)
            return test::CannedReply{test::http_reply("404 Not Found", {}, "")};
        return test::CannedReply{test::http_reply("200 OK", {}, files.at(name))};
    });
    auto secondary_files = offer("secondary", 2, 2, 2);
    secondary_files.erase("sudatp2g.ver");
    publish(*secondary_, secondary_files);

    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(files);
    const std::vector<std::string> at_secondary = {"GET /serverlist/sudatlst.ktd 200",
                                                   "GET /serverlist/ktco.ver 200",
                                                   "GET /serverlist/sudatp2g.ver 404"};
    EXPECT_EQ(secondary_->requests(), at_secondary);
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::string> at_primary = {"sudatlst.ktd", "sudatlst.ktd", "ktco.ver",
                                                 "sudatp2g.ver", "sudatpuk.v02", "ktco.ktd",
                                                 "sudatp2g.ktd", "sudatp2gb.ktd"};
    EXPECT_EQ(served, at_primary);
}

TEST_F(UpdateRun, NothingNewerTouchesNothing) {
    START_SERVERS_OR_SKIP();
    publish(*primary_, offer("primary", 5, 3, 7));
    write_record("kt.ini", 5);
    write_record("ktco.ini", 9);  // newer than the server's
    write_record("ktp2g.ini", 7);
    const ino_t before[3] = {inode("kt.ini"), inode("ktco.ini"), inode("ktp2g.ini")};

    ASSERT_EQ(ktapa_update(), 0);
    for (const char* name : kDataFiles) EXPECT_FALSE(file_exists(user_.data_file(name))) << name;
    EXPECT_EQ(inode("kt.ini"), before[0]);
    EXPECT_EQ(inode("ktco.ini"), before[1]);
    EXPECT_EQ(inode("ktp2g.ini"), before[2]);
    EXPECT_EQ(record("ktco.ini"), le(9));
    EXPECT_EQ(primary_->requests().size(), 3u);
    EXPECT_TRUE(staged().empty());
}

TEST_F(UpdateRun, OnlyTheP2gListsBehind) {
    START_SERVERS_OR_SKIP();
    publish(*primary_, offer("primary", 5, 3, 7));
    write_record("kt.ini", 5);
    write_record("ktco.ini", 3);
    write_record("ktp2g.ini", 6);

    ASSERT_EQ(ktapa_update(), 0);
    const std::vector<std::string> expected = {
        "GET /serverlist/sudatlst.ktd 200", "GET /serverlist/ktco.ver 200",
        "GET /serverlist/sudatp2g.ver 200", "GET /serverlist/sudatp2g.ktd 200",
        "GET /serverlist/sudatp2gb.ktd 200"};
    EXPECT_EQ(primary_->requests(), expected);
    EXPECT_EQ(text_of(user_.data_file("sudatp2g.ktd")), "primary p2g list");
    EXPECT_EQ(text_of(user_.data_file("sudatp2gb.ktd")), "primary check table");
    EXPECT_FALSE(file_exists(user_.data_file("sudatpuk.ktd")));
    EXPECT_FALSE(file_exists(user_.data_file("ktco.ktd")));
    EXPECT_EQ(record("kt.ini"), le(5));
    EXPECT_EQ(record("ktco.ini"), le(3));
    EXPECT_EQ(record("ktp2g.ini"), le(7));
}

// Ten attempts fail on the missing "ktco.ktd"; each takes the staged directory away with it.
TEST_F(UpdateRun, FailedKtcoRemovesTheStagedDirectory) {
    START_SERVERS_OR_SKIP();
    auto files = offer("primary", 5, 3, 1);
    files.erase("ktco.ktd");
    publish(*primary_, files);
    write_record("ktp2g.ini", 1);

    EXPECT_EQ(ktapa_update(), -1);
    EXPECT_TRUE(staged().empty());
    for (const char* name : kDataFiles) EXPECT_FALSE(file_exists(user_.data_file(name))) << name;
    EXPECT_FALSE(file_exists(user_.data_file("kt.ini")));
    EXPECT_EQ(primary_->requests().size(), 10 * 5u);
}

// The copy is installed but its checksum cannot be recorded (an empty list is never
// repaired): the run still ends with 0 and the records stay as they were.
TEST_F(UpdateRun, UnrecordedChecksumKeepsTheRecords) {
    START_SERVERS_OR_SKIP();
    publish(*primary_, offer("primary", 5, 0, 0));
    test::write_text(user_.data_file("md5.ktd"), "");

    EXPECT_EQ(ktapa_update(), 0);
    EXPECT_EQ(text_of(user_.data_file("sudatpuk.ktd")), "primary server directory");
    EXPECT_EQ(staged(), std::vector<std::string>{"sudatpuk.ktd"});
    EXPECT_FALSE(file_exists(user_.data_file("kt.ini")));
    EXPECT_FALSE(file_exists(user_.data_file("ktco.ini")));
}

// A data file answered with more bytes than announced never reaches the data folder.
TEST_F(UpdateRun, MalformedDownloadNeverInstalled) {
    const auto files = offer("primary", 5, 0, 0);
    test::CannedServer primary(kPrimary, 80, [&](const std::string& request) {
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "sudatpuk.v02")
            return test::CannedReply{test::http_reply("200 OK", {}, files.at(name), "5")};
        return test::CannedReply{test::http_reply("200 OK", {}, files.at(name))};
    });
    EXPECT_EQ(ktapa_update(), -1);
    EXPECT_FALSE(file_exists(user_.data_file("sudatpuk.ktd")));
    EXPECT_FALSE(file_exists(user_.data_file("kt.ini")));
    EXPECT_TRUE(staged().empty());
}

// A staged file that cannot be created ends the run at once: no request for it, and no
// further attempt, since none could create it either. Here a folder stands in its place:
// the temporary file beside it can be made, the staged file cannot.
TEST_F(UpdateRun, AStagedFileThatCannotBeCreatedEndsTheRunAtOnce) {
    START_SERVERS_OR_SKIP();
    const auto files = offer("primary", 5, 5, 5);
    publish(*primary_, files);
    publish(*secondary_, offer("secondary", 5, 5, 5));
    for (const char* in_the_way : {"sudatlst.ktd", "sudatp2gb.ktd"}) {
        SCOPED_TRACE(in_the_way);
        std::filesystem::remove_all(staging());
        std::filesystem::create_directories(staging() + in_the_way + "/inside");
        const std::size_t before = primary_->requests().size();
        EXPECT_EQ(ktapa_update(), -1);
        const auto requests = primary_->requests();
        const std::size_t asked = requests.size() - before;
        // The version files, and the data files before the one that cannot be staged.
        EXPECT_EQ(asked, std::string(in_the_way) == "sudatlst.ktd" ? 0u : 6u);
        EXPECT_TRUE(secondary_->requests().empty());
        EXPECT_FALSE(file_exists(user_.data_file("kt.ini")));
    }
    std::filesystem::remove_all(staging());
}

TEST_F(UpdateRun, EndsEarlyWithoutServersOrDataFolder) {
    // No server list, or one with a single line: -1 without an error code of the update's
    // own (what the platform calls left behind may stay).
    auto own_code = [] { return (GetLastError() & 0xFFFF0000u) == 0xC0020000u; };
    std::remove(server_list_.c_str());
    EXPECT_EQ(ktapa_update(), -1);
    EXPECT_FALSE(own_code());
    set_server_list("ab cd\n127.0.0.2\n");
    EXPECT_EQ(ktapa_update(), -1);
    EXPECT_FALSE(own_code());

    // No usable application-data folder.
    test::TempDir dir;
    test::write_text(dir.file("not-a-folder"), "x");
    test::ScopedEnv appdata("APPDATA", dir.file("not-a-folder"));
    EXPECT_EQ(ktapa_update(), -1);
    EXPECT_EQ(GetLastError(), 0xC0020193u);
}

}  // namespace

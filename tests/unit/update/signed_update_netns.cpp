// SPDX-License-Identifier: Apache-2.0
// Whole update runs with a trust file beside the server list, against two real web servers
// (nginx on 127.0.0.2 and 127.0.0.3): only a set its signed manifest vouches for reaches the
// data folder, whatever else the servers hand out; and without a trust file a server's
// manifest changes nothing. The runs of this file are serial, in a library folder of their
// own: the trust file they put there is no other test's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "setting_value.h"
#include "settings/data_folder.h"
#include "signed_set.h"
#include "test_support.h"
#include "update/server_list.h"
#include "update/update_run.h"
#include "update/verified_updates.h"

namespace {

using namespace vtapa;
using test::file_exists;
using test::TestSigner;

const char* const kPrimary = "127.0.0.2";
const char* const kSecondary = "127.0.0.3";
const vtapa::test::ScopedEnv kNoProxy("no_proxy", std::string("*"));
const char* const kDataFiles[] = {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"};
const char* const kRecords[] = {"kt.ini", "ktco.ini", "ktp2g.ini"};

using Files = std::map<std::string, std::string>;

// A published set: three version files and the four data files, tagged with its name.
Files set_of(const std::string& tag, unsigned version) {
    char v[32];
    std::snprintf(v, sizeof v, "version_%X\r\n", version);
    return {{"sudatlst.ktd", v},
            {"ktco.ver", v},
            {"sudatp2g.ver", v},
            {"sudatpuk.v02", tag + " server directory"},
            {"ktco.ktd", tag + " ktco"},
            {"sudatp2g.ktd", tag + " p2g list"},
            {"sudatp2gb.ktd", tag + " check table"}};
}

std::string text_of(const std::string& path) {
    auto b = test::read_all(path);
    return {b.begin(), b.end()};
}

class SignedUpdate : public ::testing::Test {
  protected:
    // Other tests of the build keep their server lists in this executable's folder, perhaps
    // at the same time: a folder of our own is mounted over it, in the test's own mount
    // namespace (tests/netns.sh).
    static void SetUpTestSuite() {
        if (!std::getenv("VTAPA_IN_NETNS")) return;
        own_folder_ = new test::TempDir;
        std::string folder = library_folder();
        folder.pop_back();
        ASSERT_EQ(::mount(own_folder_->path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr),
                  0)
            << "cannot mount over " << folder << ": " << std::strerror(errno);
    }
    static void TearDownTestSuite() {
        if (!own_folder_) return;
        std::string folder = library_folder();
        folder.pop_back();
        // The update made the folder the current directory, which would keep it mounted.
        EXPECT_EQ(::chdir("/"), 0);
        EXPECT_EQ(::umount(folder.c_str()), 0) << std::strerror(errno);
        delete own_folder_;
        own_folder_ = nullptr;
    }

    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        server_list_ = library_folder() + kServerListFile;
        trust_file_ = library_folder() + kTrustFile;
        test::write_all(server_list_, make_server_list("ab cd\n" + std::string(kPrimary) + "\n" +
                                                       kSecondary + "\n"));
        primary_ = std::make_unique<test::Nginx>(kPrimary);
        secondary_ = std::make_unique<test::Nginx>(kSecondary);
    }
    void TearDown() override {
        if (server_list_.empty()) return;
        std::remove(server_list_.c_str());
        std::remove(trust_file_.c_str());
    }
    bool servers_ready() const { return primary_->ready() && secondary_->ready(); }

    void trust(const std::vector<const TestSigner*>& signers) {
        std::string text = "# update keys\n";
        for (const TestSigner* s : signers) text += s->trust_line() + "\n";
        test::write_text(trust_file_, text);
    }
    // Publishes files and, unless manifest is empty, the manifest beside them.
    static void publish(const test::Nginx& server, const Files& files,
                        const std::string& manifest) {
        for (const auto& [name, content] : files) server.publish(name, content);
        if (!manifest.empty()) server.publish(kManifestFile, manifest);
    }

    void expect_installed(const Files& files) {
        EXPECT_EQ(text_of(user_.data_file("sudatpuk.ktd")), files.at("sudatpuk.v02"));
        for (const char* name : {"ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd"})
            EXPECT_EQ(text_of(user_.data_file(name)), files.at(name)) << name;
    }
    // Nothing of a run reached the data folder: no data file, no record.
    void expect_untouched() {
        for (const char* name : kDataFiles)
            EXPECT_FALSE(file_exists(user_.data_file(name))) << name;
        for (const char* name : kRecords) EXPECT_FALSE(file_exists(user_.data_file(name))) << name;
        EXPECT_FALSE(file_exists(user_.data_file(kVerifiedRecord)));
    }
    std::uint64_t verified_sequence() {
        auto r = read_verified_record();
        return r.set ? r.set->sequence : 0;
    }

    test::IsolatedUser user_;
    std::string server_list_, trust_file_;
    std::unique_ptr<test::Nginx> primary_, secondary_;
    TestSigner a_{test::kSecretA}, b_{test::kSecretB}, c_{test::kSecretC};
    static inline test::TempDir* own_folder_ = nullptr;
};

#define SERVERS_OR_SKIP() \
    if (!servers_ready()) GTEST_SKIP() << "nginx does not run here: " << primary_->error_log()

TEST_F(SignedUpdate, VouchedSetIsInstalledAndItsSequenceKept) {
    SERVERS_OR_SKIP();
    trust({&a_});
    const Files files = set_of("signed", 5);
    const std::int64_t created = unix_seconds_now() - 3600;
    publish(*primary_, files, a_.sign_set(9, files, created));

    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(files);
    const std::vector<std::string> expected = {
        "GET /serverlist/sudatman.ktd 200", "GET /serverlist/sudatlst.ktd 200",
        "GET /serverlist/ktco.ver 200",     "GET /serverlist/sudatp2g.ver 200",
        "GET /serverlist/sudatpuk.v02 200", "GET /serverlist/ktco.ktd 200",
        "GET /serverlist/sudatp2g.ktd 200", "GET /serverlist/sudatp2gb.ktd 200"};
    EXPECT_EQ(primary_->requests(), expected);
    auto record = read_verified_record();
    ASSERT_TRUE(record.set);
    EXPECT_EQ(record.set->sequence, 9u);
    EXPECT_EQ(record.set->created, created);
    EXPECT_GE(record.set->verified, created + 3600);

    // The same set again: nothing newer; the operator's next signing of it (a higher
    // sequence, nothing changed) is kept too, so the client knows its data are current.
    const std::int64_t resigned = unix_seconds_now();
    publish(*primary_, {}, a_.sign_set(10, files, resigned));
    ASSERT_EQ(ktapa_update(), 0);
    record = read_verified_record();
    ASSERT_TRUE(record.set);
    EXPECT_EQ(record.set->sequence, 10u);
    EXPECT_EQ(record.set->created, resigned);
}

// One changed byte in any published file: the run fails as a failed download does, and
// nothing reaches the data folder. A version file keeps its version line, so only its digest
// tells.
TEST_F(SignedUpdate, ChangedByteInEachFileIsNeverInstalled) {
    SERVERS_OR_SKIP();
    trust({&a_});
    const Files files = set_of("signed", 5);
    const std::string manifest = a_.sign_set(3, files, unix_seconds_now());
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        Files served = files;
        served[name].back() ^= 0x01;
        publish(*primary_, served, manifest);

        EXPECT_EQ(ktapa_update(), -1);
        expect_untouched();
    }
}

// A set the trust file does not vouch for: signed by another key, an older set replayed (also
// with a version file that makes it look newer), a version file newer than its manifest, a
// manifest missing, cut short or empty. Each fails like a failed download, on both servers.
TEST_F(SignedUpdate, SetsNotVouchedForFailLikeFailedDownloads) {
    SERVERS_OR_SKIP();
    trust({&a_});
    // Installed first: sequence 4, version 5.
    const Files current = set_of("current", 5);
    publish(*primary_, current, a_.sign_set(4, current, unix_seconds_now()));
    ASSERT_EQ(ktapa_update(), 0);
    ASSERT_EQ(verified_sequence(), 4u);

    const Files newer = set_of("newer", 6);
    const std::string good = a_.sign_set(5, newer, unix_seconds_now());
    Files older_pushed = set_of("older", 3);
    const std::string older_manifest = a_.sign_set(2, older_pushed, unix_seconds_now() - 86400);
    older_pushed["sudatlst.ktd"] = older_pushed["ktco.ver"] = older_pushed["sudatp2g.ver"] =
        "version_9\r\n";
    Files version_ahead = newer;
    version_ahead["sudatlst.ktd"] = "version_7\r\n";
    struct Case {
        const char* what;
        Files files;
        std::string manifest;
    };
    const Case cases[] = {
        {"signed by another key", newer, b_.sign_set(5, newer, unix_seconds_now())},
        // A set that was once signed, with higher versions: only its sequence gives it away.
        {"older sequence", newer, a_.sign_set(3, newer, unix_seconds_now())},
        {"older set, newer version files", older_pushed, older_manifest},
        {"version file newer than its manifest", version_ahead, good},
        {"manifest cut short", newer, good.substr(0, good.size() / 2)},
        {"manifest missing", newer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const test::Nginx* s : {primary_.get(), secondary_.get()}) {
            s->withdraw(kManifestFile);
            publish(*s, c.files, c.manifest);
        }
        EXPECT_EQ(ktapa_update(), -1);
        expect_installed(current);
        for (const char* name : kRecords)
            EXPECT_EQ(test::read_all(user_.data_file(name)),
                      (std::vector<std::uint8_t>{5, 0, 0, 0}))
                << name;
        EXPECT_EQ(verified_sequence(), 4u);
    }
    // Signed as it should be, the newer set goes in.
    publish(*primary_, newer, good);
    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(newer);
    EXPECT_EQ(verified_sequence(), 5u);
}

// A bad manifest at the primary, or a file there that its manifest does not vouch for: the
// attempt goes on at the secondary, which serves the signed set.
TEST_F(SignedUpdate, PrimaryNotVouchedForSendsTheAttemptToTheSecondary) {
    SERVERS_OR_SKIP();
    trust({&a_});
    const Files good = set_of("secondary", 5);
    publish(*secondary_, good, a_.sign_set(6, good, unix_seconds_now()));
    Files tampered = set_of("primary", 5);
    struct Case {
        const char* what;
        Files files;
        std::string manifest;
        std::size_t primary_requests;
    };
    Files altered_directory = good;
    altered_directory["sudatpuk.v02"] = "attacker's directory";
    const Case cases[] = {
        {"signed by another key", tampered, c_.sign_set(7, tampered, unix_seconds_now()), 1},
        {"a data file altered", altered_directory, a_.sign_set(6, good, unix_seconds_now()), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(user_.data_file(kVerifiedRecord).c_str());
        for (const char* name : kRecords) std::remove(user_.data_file(name).c_str());
        primary_->clear_log();
        secondary_->clear_log();
        publish(*primary_, c.files, c.manifest);

        ASSERT_EQ(ktapa_update(), 0);
        expect_installed(good);
        EXPECT_EQ(verified_sequence(), 6u);
        EXPECT_EQ(primary_->requests().size(), c.primary_requests);
        EXPECT_EQ(secondary_->requests().size(), 8u);
    }
}

// Rotation: with both keys trusted a set signed by the new one goes in; once the old key is
// dropped, its signature no longer counts.
TEST_F(SignedUpdate, KeysRotate) {
    SERVERS_OR_SKIP();
    trust({&a_, &b_});
    const Files first = set_of("first", 2);
    publish(*primary_, first, b_.sign_set(1, first, unix_seconds_now()));
    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(first);

    trust({&b_});
    const Files second = set_of("second", 3);
    publish(*primary_, second, a_.sign_set(2, second, unix_seconds_now()));
    EXPECT_EQ(ktapa_update(), -1);
    expect_installed(first);
    publish(*primary_, second, b_.sign_set(2, second, unix_seconds_now()));
    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(second);
}

// A trust file that trusts nothing stops every run before a file is fetched.
TEST_F(SignedUpdate, TrustFileThatTrustsNothingFailsTheRun) {
    SERVERS_OR_SKIP();
    const Files files = set_of("signed", 5);
    publish(*primary_, files, a_.sign_set(1, files, unix_seconds_now()));
    for (const std::string text : {"", "# no keys\n", "ed25519 not-a-key\n"}) {
        test::write_text(trust_file_, text);
        EXPECT_EQ(ktapa_update(), -1) << text;
        expect_untouched();
    }
    EXPECT_TRUE(primary_->requests().empty());
}

// Without a trust file a server's manifest is a file like any other the run never asks for.
TEST_F(SignedUpdate, WithoutTrustFileTheManifestChangesNothing) {
    SERVERS_OR_SKIP();
    Files files = set_of("primary", 5);
    publish(*primary_, files, b_.sign_set(1, set_of("other", 1), unix_seconds_now()));
    ASSERT_EQ(ktapa_update(), 0);
    expect_installed(files);
    EXPECT_EQ(primary_->requests().size(), 7u);
    for (const std::string& r : primary_->requests())
        EXPECT_EQ(r.find(kManifestFile), std::string::npos) << r;
    EXPECT_FALSE(file_exists(user_.data_file(kVerifiedRecord)));
}

// Stale: with a trust file, when the newest verified set was signed longer ago than the
// "staledays" setting (7 days unless set), or when none was verified yet.
TEST_F(SignedUpdate, StaleWhenNoNewerSetWasSignedForTooLong) {
    const std::int64_t now = 1767323045;
    const std::int64_t day = 86400;
    EXPECT_FALSE(update_freshness(now).stale) << "without a trust file nothing is signed";
    trust({&a_});
    EXPECT_TRUE(update_freshness(now).stale) << "nothing verified yet";

    struct Case {
        std::int64_t age;
        std::optional<std::uint32_t> days;  // the setting, when planted
        bool stale;
    };
    const Case cases[] = {
        {7 * day, std::nullopt, false}, {7 * day + 1, std::nullopt, true},
        {-day, std::nullopt, false},    {9 * day, 10u, false},
        {11 * day, 10u, true},          {8 * day, 0u, true},  // 0: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        ASSERT_EQ(write_verified_record({5, now - c.age, now - 60}), 1);
        if (c.days) {
            std::uint8_t v[4] = {std::uint8_t(*c.days), std::uint8_t(*c.days >> 8), 0, 0};
            test::set_setting(kStaleDaysSetting, REG_DWORD, v);
        }
        const Freshness f = update_freshness(now);
        EXPECT_EQ(f.stale, c.stale);
        EXPECT_EQ(f.stale_days, c.days && *c.days ? *c.days : kDefaultStaleDays);
        ASSERT_TRUE(f.record.set);
        EXPECT_EQ(f.record.set->created, now - c.age);
    }
    // A record of another size counts as none.
    test::write_text(user_.data_file(kVerifiedRecord), "short");
    EXPECT_FALSE(update_freshness(now).record.set);
    EXPECT_TRUE(update_freshness(now).stale);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The directory cache over files: it notices every way a file can change under it, the keys
// it was decoded with, the intranet directory behind the intranet key, and it never trusts
// a file changed within its settling time. The walk cases of the other directory tests run
// through it as well (cache_agreement.h).
#include "directory/directory_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "cache_agreement.h"
#include "directory/intranet_key.h"
#include "directory_fixtures.h"
#include "settings/built_in_values.h"

namespace vtapa {
namespace {

using test::Form;
using test::kSite1;
using test::kSite2;

// Drives a DirectoryCache over real files and holds its answers against the lookups that bypass
// it. A test writes directory, version or key files, then asks for a host at an address; the site
// identifier that comes back tells which file contents were used, and an empty string means no
// match. The fixture keeps one isolated user and one cache for a whole test, so a later step meets
// whatever an earlier step left cached. Read counts show whether a file was read again, and the
// intranet fixture adds the key file that selects which directory counts.
std::string found_site(DirectoryCache& cache, const char* host, const char* address) {
    char id[kSiteIdSize] = {};
    return cache.public_lookup(host, WalkMode::kName, nullptr, id, nullptr, address) ? id : "";
}

// Asks the lookup that bypasses the cache with the same arguments as found_site, so a difference
// between the two can only come from the cache.
std::string uncached_site(const char* host, const char* address) {
    char id[kSiteIdSize] = {};
    return public_directory_lookup(host, WalkMode::kName, nullptr, id, nullptr, address) ? id : "";
}

class DirectoryCacheFiles : public ::testing::Test {
  protected:
    // Declared before the cache, so it is constructed first and destroyed last: the cache does not
    // outlive the user whose folder it reads.
    test::IsolatedUser user;
    // Takes the settling time of the agreement helpers instead of the default one, which the
    // settling test below uses.
    DirectoryCache cache{test::kAgreementSettle};
    std::string path() const { return user.data_file("sudatpuk.ktd"); }
    // The wait at the end matters: a file still within the settling time would be read at each
    // lookup, and the tests would no longer exercise kept contents.
    void write(const std::string& text, Form form = Form::kEncrypted) {
        test::write_data_file(user, "sudatpuk.ktd", text, form);
        test::wait_until_settled(path());
    }
};

TEST_F(DirectoryCacheFiles, EveryKindOfChangeIsSeen) {
    // Two directories of the same length: a file replaced by one of them keeps its size.
    const std::string a = kSite1 + " K 1 10.0.0.0 255.0.0.0 1 a.example\n";
    // Range and host are the same as in the first text, so the identifier in the answer is what
    // tells the two apart.
    const std::string b = kSite2 + " K 1 10.0.0.0 255.0.0.0 1 a.example\n";
    ASSERT_EQ(a.size(), b.size());
    write(a);
    // Asked twice, so that the cache has already answered from this file before the first change
    // is made.
    ASSERT_EQ(found_site(cache, "a.example", "10.1.1.1"), kSite1);
    ASSERT_EQ(found_site(cache, "a.example", "10.1.1.1"), kSite1);
    const std::size_t reads = cache.reads();

    // The steps run in order and each starts from what the last one left: "removed" deletes the
    // renamed file, the folder needs the free path, and the last step must remove that folder
    // before it can write a file.
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::string expected;
    } changes[] = {
        {"rewritten in place, same size, modification time put back",
         [&] {
             // The time is taken before the write and put back after it. With the size equal as
             // well, neither of the two can give the change away, and the cache has to notice it
             // by something else.
             const auto modified = std::filesystem::last_write_time(path());
             test::write_all(path(), test::encode(b, Form::kEncrypted));
             std::filesystem::last_write_time(path(), modified);
         },
         kSite2},
        {"replaced by rename",
         [&] {
             // Written beside the old file and moved over it, so the path names a different file
             // afterwards. The form changes from encrypted to masked at the same time.
             test::write_all(path() + ".new", test::encode(a, Form::kMasked));
             std::filesystem::rename(path() + ".new", path());
         },
         kSite1},
        {"removed", [&] { std::filesystem::remove(path()); }, ""},
        {"a folder in its place", [&] { std::filesystem::create_directory(path()); }, ""},
        {"back as a file",
         [&] {
             std::filesystem::remove(path());
             test::write_all(path(), test::encode(b, Form::kMasked));
         },
         kSite2},
    };
    // After each change the cached and the uncached lookup must both give the expected site, so a
    // wrong expectation is not mistaken for a stale cache.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        test::wait_until_settled(path());
        EXPECT_EQ(found_site(cache, "a.example", "10.1.1.1"), c.expected);
        EXPECT_EQ(uncached_site("a.example", "10.1.1.1"), c.expected);
    }
    EXPECT_GT(cache.reads(), reads);
}

TEST_F(DirectoryCacheFiles, AnotherDataFileKeyIsAnotherFile) {
    write(kSite1 + " K 1 10.0.0.0 255.0.0.0 1 a.example\n");
    ASSERT_EQ(found_site(cache, "a.example", "10.1.1.1"), kSite1);
    // The deployment's own key: the file no longer decodes.
    test::set_registry_value(kSettingsKey, "datakey", REG_BINARY, std::vector<std::uint8_t>(56, 7));
    EXPECT_EQ(uncached_site("a.example", "10.1.1.1"), "");
    // The file on disk has not changed since the successful lookup; only the key has. The cache
    // must not go on answering from what it decoded with the earlier key.
    EXPECT_EQ(found_site(cache, "a.example", "10.1.1.1"), "");
    // With nothing decoded there are no names or ranges left, so the filter must refuse the host
    // too.
    EXPECT_FALSE(cache.may_list_host("a.example"));
}

TEST_F(DirectoryCacheFiles, TheVersionRecordIsReadAtEveryLookup) {
    write(kSite1 + " K Info 1 10.0.0.0 255.0.0.0 1 a.example\n");
    // With no version record the walk expects no site information: it takes "Info" for the range
    // count, finds the record malformed and gives no match.
    EXPECT_EQ(found_site(cache, "a.example", "10.1.1.1"), "");
    // The directory file is left alone and nothing waits for "kt.ini" to settle, so the next
    // lookup has to read the version itself and apply it to the same directory text.
    test::write_version(user, kVersionWithSiteInfo);
    EXPECT_EQ(found_site(cache, "a.example", "10.1.1.1"), kSite1);
}

TEST_F(DirectoryCacheFiles, AFileChangedWithinTheSettlingTimeIsReadEveryTime) {
    DirectoryCache process_like;  // two seconds, as the process's own
    write(kSite1 + " K 1 10.0.0.0 255.0.0.0 1 a.example\n");
    // Taken after the write, so the difference below counts the lookups of the loop alone.
    const std::size_t reads = process_like.reads();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(found_site(process_like, "a.example", "10.1.1.1"), kSite1);
    // Three lookups must cost exactly three reads. This holds as long as the file is less than two
    // seconds old at the last of them.
    EXPECT_EQ(process_like.reads(), reads + 3);
}

TEST_F(DirectoryCacheFiles, HostFiltersAnswerWithoutAnAddress) {
    test::write_version(user, kVersionWithSiteInfo);
    write(kSite1 + " K Bank 2 10.0.0.1 255.255.255.255 10.0.0.2 255.255.255.255 2 a.example " +
          "www.a.example\n");
    test::write_data_file(user, "sudatp2g.ktd",
                          kSite1 + " - Bank 1 10.0.0.1 255.255.255.255 1 http://A.Example/p\n",
                          Form::kEncrypted);
    // The fixture's write waits for "sudatpuk.ktd" alone, so this second file needs its own wait.
    test::wait_until_settled(user.data_file("sudatp2g.ktd"));
    struct Case {
        const char* host;
        bool may_list, named, p2g;
    } cases[] = {
        {"a.example", true, true, true},
        {"www.a.example", true, true, false},
        {"A.EXAMPLE", false, false, true},  // names compare exactly, listed URLs in any case
        {"b.example", false, false, false},
        {"10.9.9.9", true, false, false},  // a dotted host is matched by ranges
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(cache.may_list_host(c.host), c.may_list);
        // Fresh zeroed buffers for each host, so an identifier from the row before cannot pass for
        // this one's.
        char id[kSiteIdSize] = {}, info[kSiteInfoSize] = {};
        EXPECT_EQ(cache.names_host(c.host, id, info), c.named);
        if (c.named) {
            EXPECT_EQ(id, kSite1);
            EXPECT_STREQ(info, "Bank");
        }
        EXPECT_EQ(cache.p2g_may_list_host(c.host), c.p2g);
    }
}

// The intranet key file lives in the library's folder, which is this program's.
class DirectoryCacheIntranet : public DirectoryCacheFiles {
  protected:
    // The key file lies outside the isolated user's data folder and has to be deleted here, or a
    // later test of this program would find a key. When the test has removed it already, the
    // failing call is ignored.
    void TearDown() override { std::remove(key_file().c_str()); }
    static std::string key_file() { return library_folder() + kIntranetKeyFileName; }
    void write_key(const IntranetKey& key) {
        test::write_all(key_file(), encode_intranet_key(key, default_intranet_key_text()));
        test::wait_until_settled(key_file());
    }
    // The file name is derived from the key's four bytes in hexadecimal: 0A 1B 2C 3D gives
    // "0a1b2c3d.ktd".
    void write_intranet(const IntranetKey& key, const std::string& text) {
        const std::string name = intranet_directory_name(key.data());
        test::write_data_file(user, name, text, Form::kEncrypted);
        test::wait_until_settled(user.data_file(name));
    }
    std::string intranet_site(const char* host, const char* address) {
        char id[kSiteIdSize] = {};
        return cache.intranet_lookup(host, WalkMode::kName, nullptr, id, nullptr, address) ? id
                                                                                           : "";
    }
};

TEST_F(DirectoryCacheIntranet, FollowsTheKeyToItsDirectory) {
    const IntranetKey first{0x0A, 0x1B, 0x2C, 0x3D}, second{1, 2, 3, 4};
    // Both directories exist from the start and are not touched again. They list the same host and
    // range under different sites, so the answer shows which key was followed.
    write_intranet(first, kSite1 + " K I 1 10.0.0.0 255.0.0.0 1 intra.corp\n");
    write_intranet(second, kSite2 + " K I 1 10.0.0.0 255.0.0.0 1 intra.corp\n");
    // Checks the uncached lookup, the cached lookup and the host filter together. No public
    // directory is written in this test, so a yes from the filter can only come from the intranet
    // one.
    auto agree = [&](const std::string& expected) {
        char id[kSiteIdSize] = {};
        const std::string uncached = intranet_directory_lookup("intra.corp", WalkMode::kName,
                                                               nullptr, id, nullptr, "10.0.0.5")
                                         ? id
                                         : "";
        EXPECT_EQ(uncached, expected);
        EXPECT_EQ(intranet_site("intra.corp", "10.0.0.5"), expected);
        EXPECT_EQ(cache.may_list_host("intra.corp"), !expected.empty());
    };
    // No key file yet: neither directory may be used, although both are there.
    agree("");
    write_key(first);
    agree(kSite1);
    // The repeat asks again with nothing changed, after the cache has seen this key.
    agree(kSite1);
    // Only the key file is rewritten. The cache must drop the first directory for the second,
    // though the first file is still valid.
    write_key(second);
    agree(kSite2);
    // Without the key file the directory must disappear from the answers at once, even though its
    // own file is unchanged and was just used.
    std::remove(key_file().c_str());
    agree("");
}

}  // namespace
}  // namespace vtapa

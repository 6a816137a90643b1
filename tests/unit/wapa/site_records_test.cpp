// SPDX-License-Identifier: Apache-2.0
#include "wapa/site_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "identity/key_generation.h"
#include "setting_value.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"
#include "wapa/client_key.h"

namespace vtapa {
namespace {

using test::file_exists;
using test::IsolatedUser;
using test::read_all;
using test::write_all;

using Fields = std::array<std::string, 4>;

// Each identifier is 38 characters long with its braces. The parsing cases drop the first
// character to get a 37-character one, which has to be refused, so the length matters here and not
// just the difference between the three.
const std::string kIdA = "{AAAAAAAA-1111-2222-3333-444444444444}";
const std::string kIdB = "{BBBBBBBB-1111-2222-3333-444444444444}";
const std::string kIdC = "{CCCCCCCC-1111-2222-3333-444444444444}";

// The line end follows every field, the secret included, so records can be joined to each other
// and to a version line without a separator.
std::string record(const std::string& id, const std::string& url, const std::string& client,
                   const std::string& secret, const char* eol = "\n") {
    return id + eol + url + eol + client + eol + secret + eol;
}

// Copies the records into plain arrays, so that a whole list, its order included, can be compared
// with one ==.
std::vector<Fields> fields_of(const SiteList& list) {
    std::vector<Fields> out;
    for (const auto& r : list) out.push_back({r.site_id, r.url, r.client_id, r.secret});
    return out;
}

TEST(TrimLineEnd, CutsLineEndsButNeverTheFirstCharacterOrLongTexts) {
    // The first character survives even when it is a line end itself: "\n\r\n" loses its last two
    // characters and stays "\n". The last two rows fix the length limit: 1000 characters in all
    // are still trimmed, while 1001 are left as they were.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc\r\n", "abc"},
        {"abc\r\r", "abc"},
        {"a\rb", "a\rb"},
        {"\r", "\r"},
        {"\n\r\n", "\n"},
        {"", ""},
        {std::string(999, 'x') + "\r", std::string(999, 'x')},
        {std::string(1000, 'x') + "\r", std::string(1000, 'x') + "\r"},
    };
    for (auto c : cases) {
        // Trimming edits its argument in place, so the case works on a copy. The result is 1 even
        // when nothing was cut.
        std::string text = c.in;
        EXPECT_EQ(trim_line_end(text), 1);
        EXPECT_EQ(text, c.out) << "input of " << c.in.size() << " characters";
    }
}

TEST(ParseSiteList, VersionLineAndRecordRules) {
    const std::string a = record(kIdA, "http://a.test/", "client-a", "secret a");
    const std::string b = record(kIdB, "http://b.test/", "client-b", "secret b");
    const Fields fa = {kIdA, "http://a.test/", "client-a", "secret a"};
    const Fields fb = {kIdB, "http://b.test/", "client-b", "secret b"};
    struct Case {
        const char* what;
        std::string text;
        std::vector<Fields> expected;
    } cases[] = {
        {"two records", "vers0002\n" + a + b, {fa, fb}},
        {"version 1", "vers0001\n" + a, {}},
        {"version not a number", "versX\n" + a, {}},
        {"version missing", "vers\n" + a, {}},
        {"no version line", a + b, {}},
        {"version 10", "vers10\n" + a, {fa}},
        {"empty text", "", {}},
        {"version line only", "vers0002\n", {}},
        {"blank lines anywhere", "\n\nvers0002\n\n" + a + "\n\n\n" + b + "\n", {fa, fb}},
        {"CR before each line end",
         "vers0002\r\n" + record(kIdA, "http://a.test/", "client-a", "secret a", "\r\n"),
         {fa}},
        {"short identifier ends the list",
         "vers0002\n" + a + record(kIdB.substr(1), "http://b.test/", "c", "s"),
         {fa}},
        {"short first identifier loads nothing",
         "vers0002\n" + record(kIdA.substr(1), "http://a.test/", "c", "s") + b,
         {}},
        {"URL of two characters ends the list",
         "vers0002\n" + a + record(kIdB, "ab", "c", "s"),
         {fa}},
        {"URL of three characters",
         "vers0002\n" + record(kIdA, "a:b", "c", "s"),
         {{kIdA, "a:b", "c", "s"}}},
        {"empty secret at the end",
         "vers0002\n" + a + kIdB + "\nhttp://b.test/\nclient-b\n\n",
         {fa}},
        // Every non-empty line counts: the next line takes the empty secret's place.
        {"empty secret before a record",
         "vers0002\n" + kIdA + "\nhttp://a.test/\nclient-a\n\n" + b,
         {{kIdA, "http://a.test/", "client-a", kIdB}}},
        {"last line without its end",
         "vers0002\n" + a + kIdB + "\nhttp://b.test/\nc\ns",
         {fa, {kIdB, "http://b.test/", "c", "s"}}},
        {"zero byte ends the text", "vers0002\n" + a + std::string(1, '\0') + b, {fa}},
    };
    for (const auto& c : cases) {
        SiteList list;
        // The result says whether at least one record was loaded, not how many, so two records
        // also give 1.
        EXPECT_EQ(parse_site_list(c.text, list), c.expected.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(fields_of(list), c.expected) << c.what;
    }
}

TEST(ParseSiteList, EveryPrefixLoadsAPrefixOfTheRecords) {
    // The text mixes both line ends and has a blank line between the records, so the cuts also
    // fall between a CR and its LF and inside the gap.
    const std::string text = "vers0002\r\n" + record(kIdA, "http://a.test/", "client-a", "sa") +
                             "\n" + record(kIdB, "http://b.test/", "client-b", "sb", "\r\n");
    SiteList all;
    ASSERT_EQ(parse_site_list(text, all), 1);
    ASSERT_EQ(all.size(), 2u);
    // Runs from the empty text up to the whole one. The result of the parse is left unchecked
    // because many of the short prefixes rightly load nothing.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        SiteList list;
        parse_site_list(std::string_view(text).substr(0, n), list);
        ASSERT_LE(list.size(), 2u) << n;
        // A cut inside the identifier, URL or client line leaves fewer than four lines, so that
        // record is missing altogether. A cut inside the secret still leaves a non-empty fourth
        // line: "sb" cut to "s" loads as a record with the secret "s".
        for (std::size_t i = 0; i < list.size(); ++i) {
            const SiteRecord &got = list[i], &full = all[i];
            EXPECT_EQ(got.site_id, full.site_id) << n;
            EXPECT_EQ(got.url, full.url) << n;
            EXPECT_EQ(got.client_id, full.client_id) << n;
            // Only the secret of the last record loaded may be cut short.
            if (i + 1 < list.size())
                EXPECT_EQ(got.secret, full.secret) << n;
            else
                EXPECT_EQ(full.secret.rfind(got.secret, 0), 0u) << n;
        }
    }
}

// A generated identity, laid into a fresh user for each test.
class SiteListFile : public ::testing::Test {
  protected:
    // Generates the key pair once, in a user local to this function, and carries the two files and
    // the mask over in static members. SetUp has to put all three back before the key can be
    // loaded.
    static void SetUpTestSuite() {
        IsolatedUser user;
        ASSERT_EQ(ktapa_generate(), 0);
        pub_ = read_all(user.data_file("edatpuk.ktd"));
        prv_ = read_all(user.data_file("edatprk.ktd"));
        ASSERT_EQ(read_store_mask(mask_.data()), 1);
    }

    // The key files and the mask must be in place before load_client_key runs, since it is given
    // nothing but this user's data folder.
    void SetUp() override {
        write_all(user_.data_file("edatpuk.ktd"), pub_);
        write_all(user_.data_file("edatprk.ktd"), prv_);
        test::set_store_mask(mask_);
        ClientKey client;
        ASSERT_EQ(load_client_key(user_.data_folder(), ClientKeyUse::kAuthentication, client),
                  ClientKeyStatus::kOk);
        // The fixture owns the key from here on; the helpers below lend it to the library by
        // pointer or reference.
        key_ = std::move(client.key);
    }

    std::string path() const { return user_.data_file("vt_local.ktd"); }

    // Seals the text and replaces the list file with it. The buffer has 4096 bytes to spare for
    // what the envelope adds and is then cut to the length returned, so that no unused bytes reach
    // the file. A failed assertion leaves this helper only, and the calling test goes on.
    void write_plain(const std::string& text) {
        std::vector<std::uint8_t> sealed(text.size() + 4096);
        int n = rsa_seal(as_bytes(text), sealed, key_.get());
        ASSERT_GT(n, 0);
        sealed.resize(static_cast<std::size_t>(n));
        write_all(path(), sealed);
    }

    // Opens the list with the key held in memory, not with the key files, so it still works after
    // a test has replaced or removed those. A failure to open comes back as a marker text, which
    // shows up as a mismatch in the caller's comparison.
    std::string read_plain() {
        auto sealed = read_all(path());
        // The extra byte keeps the buffer from being empty when the file is.
        std::vector<std::uint8_t> plain(sealed.size() + 1);
        int n = rsa_open(sealed, plain, key_.get());
        if (n < 0) return "<does not open>";
        return std::string(plain.begin(), plain.begin() + n);
    }

    // Drops the result of the load; a list that gives nothing is seen as an empty vector.
    std::vector<Fields> load() {
        SiteList list;
        load_site_list(list, *key_);
        return fields_of(list);
    }

    AddRecordResult add(const NewSiteRecord& r) {
        return add_site_record(user_.data_folder(), r, *key_);
    }

    // The span points into the string and copies nothing, so the string has to outlive it.
    static std::span<const std::uint8_t> as_bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    IsolatedUser user_;
    RsaKeyPtr key_;
    // Written once by SetUpTestSuite and only read afterwards, so each test seals to the same key
    // pair.
    static std::vector<std::uint8_t> pub_, prv_;
    static std::array<std::uint8_t, 16> mask_;
};
std::vector<std::uint8_t> SiteListFile::pub_, SiteListFile::prv_;
std::array<std::uint8_t, 16> SiteListFile::mask_;

TEST_F(SiteListFile, LoadsRecordsInFileOrder) {
    // B stands before A, so a load that sorted by identifier would fail.
    write_plain("vers0002\n" + record(kIdB, "http://b.test/", "cb", "sb") +
                record(kIdA, "http://a.test/", "ca", "sa"));
    EXPECT_EQ(load(), (std::vector<Fields>{{kIdB, "http://b.test/", "cb", "sb"},
                                           {kIdA, "http://a.test/", "ca", "sa"}}));
}

TEST_F(SiteListFile, LoadGivesNothingForMissingOrForeignFiles) {
    SiteList list;
    EXPECT_EQ(load_site_list(list, *key_), 0) << "no file";
    write_all(path(), std::vector<std::uint8_t>(256, 0x42));
    EXPECT_EQ(load_site_list(list, *key_), 0) << "not sealed to this key";
    // A list that would load is written first, so that the entry already in the vector is the one
    // reason left for the 0. The size check then shows that this entry was not replaced or added
    // to.
    write_plain("vers0002\n" + record(kIdA, "http://a.test/", "ca", "sa"));
    list.emplace_back(kIdB, "u", "c", "s");
    EXPECT_EQ(load_site_list(list, *key_), 0) << "list not empty";
    EXPECT_EQ(list.size(), 1u);
    release_site_list(list);
    EXPECT_TRUE(list.empty());
}

TEST_F(SiteListFile, RemoveSplicesOutFourLinesOfAUniqueIdentifier) {
    const std::string a = record(kIdA, "http://a.test/", "ca", "sa");
    const std::string b = record(kIdB, "http://b.test/", "cb", "sb");
    const std::string c = record(kIdC, "http://c.test/", "cc", "sc");
    // The text after a removal is compared only where the result is 1. Removing a record takes the
    // blank lines between its fields along. An identifier has to occur once: "aa" fits into "aaaa"
    // at offsets 0, 1 and 2, so nothing is removed.
    struct Case {
        const char* what;
        std::string text;
        std::string id;
        int result;
        std::string after;  // the plain text afterwards
    } cases[] = {
        {"a record in the middle", "vers0002\n" + a + b + c, kIdB, 1, "vers0002\n" + a + c},
        {"the first of several", "vers0002\n" + a + b, kIdA, 1, "vers0002\n" + b},
        {"the only record", "vers0002\n" + a, kIdA, 1, "vers0002\n"},
        {"blank lines inside the record",
         "vers0002\n" + kIdA + "\n\nhttp://a.test/\n\nca\nsa\n" + b, kIdA, 1, "vers0002\n" + b},
        {"CR line ends", "vers0002\r\n" + record(kIdA, "http://a.test/", "ca", "sa", "\r\n") + b,
         kIdA, 1, "vers0002\r\n" + b},
        {"identifier occurs twice", "vers0002\n" + a + b + a, kIdA, 0, ""},
        {"identifier overlaps itself", "vers0002\n" + a + "aaaa\nu://\nc\ns\n", "aa", 0, ""},
        {"identifier not there", "vers0002\n" + a, kIdC, 0, ""},
        {"fewer than four lines follow", "vers0002\n" + a + kIdB + "\nhttp://b.test/\ncb\n", kIdB,
         0, ""},
    };
    for (const auto& c : cases) {
        write_plain(c.text);
        // The sealed bytes are kept for the refusals, which must leave the file exactly as it was,
        // not merely with the same plain text.
        auto before = read_all(path());
        EXPECT_EQ(remove_site_record(c.id.c_str()), c.result) << c.what;
        if (c.result == 1)
            EXPECT_EQ(read_plain(), c.after) << c.what;
        else
            EXPECT_EQ(read_all(path()), before) << c.what;
    }
    // The version line alone loads as an empty list.
    write_plain("vers0002\n" + a);
    ASSERT_EQ(remove_site_record(kIdA.c_str()), 1);
    SiteList list;
    // A valid list without records gives 0 just as a missing file does, so the result alone does
    // not tell the two apart.
    EXPECT_EQ(load_site_list(list, *key_), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(SiteListFile, RemoveNeedsAMatchingKeyPair) {
    const std::string text = "vers0002\n" + record(kIdA, "http://a.test/", "ca", "sa");
    write_plain(text);
    // The public half of another key: the list still opens with the private half alone.
    EVP_PKEY* other = EVP_RSA_gen(1024);
    ASSERT_NE(other, nullptr);
    // The numbers are encoded after other has been freed, so this test relies on them not
    // depending on it.
    RsaKeyPtr numbers = rsa_key_from_pkey(other);
    EVP_PKEY_free(other);
    std::vector<std::uint8_t> other_pub;
    ASSERT_GT(encode_public_blob(*numbers, other_pub), 0);
    write_all(user_.data_file("edatpuk.ktd"), other_pub);
    EXPECT_EQ(remove_site_record(kIdA.c_str()), 0);
    // The right public half goes back first, so that the second refusal can come only from the
    // missing private half.
    write_all(user_.data_file("edatpuk.ktd"), pub_);
    std::remove(user_.data_file("edatprk.ktd").c_str());
    EXPECT_EQ(remove_site_record(kIdA.c_str()), 0);
    EXPECT_EQ(read_plain(), text);
}

TEST_F(SiteListFile, AddAppendsFourLinesAtTheEnd) {
    const std::string first = "vers0002\n" + record(kIdA, "http://a.test/", "ca", "sa");
    write_plain(first);
    ASSERT_EQ(add({kIdB, "http://b.test/x", "cb", "s b!"}), AddRecordResult::kOk);
    // Identifiers need not be unique when adding: kIdA is already in the list and is appended
    // again, which makes three records.
    ASSERT_EQ(add({kIdA, "http://a.test/", "ca2", "sa2"}), AddRecordResult::kOk);
    EXPECT_EQ(read_plain(), first + record(kIdB, "http://b.test/x", "cb", "s b!") +
                                record(kIdA, "http://a.test/", "ca2", "sa2"));
    EXPECT_EQ(load().size(), 3u);
}

TEST_F(SiteListFile, AddReportsTheStepThatFailed) {
    const NewSiteRecord good{kIdB, "http://b.test/", "cb", "sb"};
    EXPECT_EQ(add(good), AddRecordResult::kOpen);
    EXPECT_FALSE(file_exists(path())) << "the list is never created here";

    write_all(path(), {});
    EXPECT_EQ(add(good), AddRecordResult::kRead);
    write_all(path(), std::vector<std::uint8_t>(kSiteListAddLimit + 256, 0));
    EXPECT_EQ(add(good), AddRecordResult::kRead) << "longer than one read";
    write_all(path(), std::vector<std::uint8_t>(256, 0x42));
    EXPECT_EQ(add(good), AddRecordResult::kOpenEnvelope);

    const std::string text = "vers0002\n" + record(kIdA, "http://a.test/", "ca", "sa");
    write_plain(text);
    struct Case {
        const char* what;
        Fields r;
    } invalid[] = {
        {"line break in the URL", {kIdB, "http://b.test/\n" + kIdC, "cb", "sb"}},
        {"empty client identifier", {kIdB, "http://b.test/", "", "sb"}},
        {"client identifier of zero bytes", {kIdB, "http://b.test/", std::string("\0x", 2), "sb"}},
    };
    for (const auto& c : invalid)
        EXPECT_EQ(add({c.r[0], c.r[1], c.r[2], c.r[3]}), AddRecordResult::kInvalidRecord) << c.what;
    EXPECT_EQ(read_plain(), text);
}

// Two child processes (fork): POSIX only.
#ifndef _WIN32
TEST_F(SiteListFile, TwoProcessesAddingAtOnceKeepEveryRecord) {
    write_plain("vers0002\n");
    constexpr int kEach = 50;
    auto id_of = [](int writer, int i) {
        char id[40];
        std::snprintf(id, sizeof id, "{%08d-0000-0000-0000-%012d}", writer, i);
        return std::string(id);
    };
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string id = id_of(w, i);
                if (add({id, "http://x.test/", "c", "s"}) != AddRecordResult::kOk) ++failed;
            }
            _exit(failed == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    for (const auto& f : load()) ids.insert(f[0]);
    EXPECT_EQ(ids.size(), 2u * kEach);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ids.count(id_of(w, i))) << w << "/" << i;
}

#endif  // _WIN32

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "directory/server_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache_agreement.h"
#include "directory_fixtures.h"

namespace vtapa {
namespace {

using test::Form;
using test::kSite1;
using test::kSite2;
using test::kSite3;

// The site identifier the walk matched, or "" for no match. Every case goes through the
// directory cache too.
std::string walk(const std::string& text, const char* host, WalkMode mode, const char* address_text,
                 bool with_site_info = false) {
    // Compares the cached with the uncached answer for the same arguments; the identifier returned
    // below is the uncached walk's.
    test::expect_cache_agrees_on_directory(text, with_site_info, host, mode, address_text);
    DirectoryRecord rec;
    if (!directory_walk(text, with_site_info, host, mode, address_text, rec)) return "";
    return std::string(rec.site_id);
}

TEST(DirectoryWalk, NameModeTheFirstRecordWhoseRangesCoverTheAddressDecides) {
    // Sites 1 and 2 share a range but list different hosts, and site 3 lists a host of site 2
    // under other ranges. That makes visible which record decided.
    const std::string text = kSite1 + " K1 1 10.0.0.0 255.0.0.0 1 a.example\n" +  //
                             kSite2 + " K2 1 10.0.0.0 255.0.0.0 1 b.example\n" +  //
                             kSite3 + " K3 2 172.16.0.0 255.240.0.0 192.168.0.0 255.255.0.0 " +
                             "2 x.example b.example\n";
    struct Case {
        const char* host;
        const char* address;
        std::string site;
    } cases[] = {
        {"a.example", "10.1.2.3", kSite1},
        // Site 1 covers the address but does not list the host: no match, although
        // site 2 would list it.
        {"b.example", "10.1.2.3", ""},
        {"b.example", "192.168.5.5", kSite3},
        {"x.example", "172.31.0.1", kSite3},
        // Names are compared with letter case.
        {"B.example", "192.168.5.5", ""},
        {"a.example", "203.0.113.1", ""},
        {"a.example", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walk(text, c.host, WalkMode::kName, c.address), c.site)
            << c.host << " at " << c.address;
}

TEST(DirectoryWalk, AddressModeMatchesOnRangesAlone) {
    // The first record has a name count of 0. It can still match in address mode, because a
    // covering range settles the matter before the names count.
    const std::string text = kSite1 + " K1 2 10.0.0.0 255.0.0.0 172.16.0.0 255.240.0.0 0\n" +
                             kSite2 + " K2 1 192.168.1.0 255.255.255.0 1 b\n";
    EXPECT_EQ(walk(text, "10.9.9.9", WalkMode::kAddress, ""), kSite1);
    // The address text is no address at all, which does no harm here because this mode reads the
    // host argument.
    EXPECT_EQ(walk(text, "172.20.1.1", WalkMode::kAddress, "ignored"), kSite1);
    // A name count of 0 after ranges that do not cover ends the lookup.
    EXPECT_EQ(walk(text, "192.168.1.9", WalkMode::kAddress, ""), "");
    // The same miss on the first record, but with a name count of 1: the record is well formed, so
    // the walk passes over it and reaches the second.
    const std::string later = kSite2 + " K2 1 10.0.0.0 255.0.0.0 1 b\n" + kSite1 +
                              " K1 1 192.168.1.0 255.255.255.0 1 b\n";
    EXPECT_EQ(walk(later, "192.168.1.9", WalkMode::kAddress, ""), kSite1);
    // The host is a listed name and the address text is covered, yet a name is no address, so this
    // mode finds nothing.
    EXPECT_EQ(walk(later, "b", WalkMode::kAddress, "10.0.0.1"), "");
}

TEST(DirectoryWalk, AMaskOfZeroCoversEveryAddress) {
    // With a mask of zero both sides of the comparison become 0, whatever the address is. The text
    // has no line end, so the last record must be accepted without one.
    const std::string text = kSite1 + " K1 1 1.2.3.4 0.0.0.0 1 any.example";
    EXPECT_EQ(walk(text, "any.example", WalkMode::kName, "203.0.113.7"), kSite1);
    EXPECT_EQ(walk(text, "8.8.8.8", WalkMode::kAddress, ""), kSite1);
}

TEST(DirectoryWalk, AMalformedRecordEndsTheLookup) {
    // Covers any address and lists the host, so it matches whenever the walk gets to it.
    const std::string good = kSite2 + " K2 1 0.0.0.0 0.0.0.0 1 h\n";
    struct Case {
        const char* what;
        std::string before;
    } cases[] = {
        {"range count 0", kSite1 + " K1 0 1 h\n"},
        {"range count of five characters", kSite1 + " K1 00001 0.0.0.0 0.0.0.0 1 h\n"},
        {"short identifier", "{1111-2222} K1 1 0.0.0.0 0.0.0.0 1 h\n"},
        {"name count of five characters", kSite1 + " K1 1 9.9.9.9 255.255.255.255 00001 x\n"},
        {"name count 0", kSite1 + " K1 1 9.9.9.9 255.255.255.255 0\n"},
        {"name count not a number", kSite1 + " K1 1 9.9.9.9 255.255.255.255 x\n"},
    };
    // The good record matches alone, so the failures below come from the record put in front of
    // it.
    EXPECT_EQ(walk(good, "h", WalkMode::kName, "10.0.0.1"), kSite2);
    for (const auto& c : cases)
        EXPECT_EQ(walk(c.before + good, "h", WalkMode::kName, "10.0.0.1"), "") << c.what;
    // A record cut short: the walk ends without reading past the text.
    EXPECT_EQ(walk(kSite1 + " K1 2 0.0.0.0 0.0.0.0", "h", WalkMode::kAddress, ""), kSite1);
    EXPECT_EQ(walk(kSite1 + " K1 2 1.1.1.1 255.255.255.255", "h", WalkMode::kAddress, "1.1.1.2"),
              "");
    // Two names are announced and one is there; looking for the second must stop at the end of the
    // text.
    EXPECT_EQ(walk(kSite1 + " K1 1 0.0.0.0 0.0.0.0 2 a", "b", WalkMode::kName, "1.1.1.1"), "");
}

TEST(DirectoryWalk, ATokenLongerThanItsBufferMakesTheRecordMalformed) {
    const std::string good = kSite3 + " K3 I3 1 0.0.0.0 0.0.0.0 1 later\n";
    // Builds a record with tokens of exactly the given lengths. The identifier is kSite1 with "x"
    // appended, so id must be at least 38: 1023 adds 985 characters, 38 adds none.
    auto record = [](std::size_t id, std::size_t key, std::size_t info) {
        std::string site = kSite1 + std::string(id - kSite1.size(), 'x');
        return site + " " + std::string(key, 'k') + " " + std::string(info, 'i') +
               " 1 0.0.0.0 0.0.0.0 2 h later\n";
    };
    // The first row has each token at its longest accepted length: 1023, 9999 and 4095 characters.
    // Each further row makes one token a single character longer and must fail for that token
    // alone.
    struct Case {
        std::size_t id, key, info;
        bool fits;
    } cases[] = {
        {1023, 9999, 4095, true},
        {1024, 10, 10, false},
        {38, 10000, 10, false},
        {38, 10, 4096, false},
    };
    for (const auto& c : cases) {
        std::string text = record(c.id, c.key, c.info) + good;
        // Both hosts go through the cache as well, so it has to apply the same limits as the plain
        // walk.
        test::expect_cache_agrees_on_directory(text, true, "h", WalkMode::kName, "1.1.1.1");
        test::expect_cache_agrees_on_directory(text, true, "later", WalkMode::kName, "1.1.1.1");
        DirectoryRecord rec;
        int found = directory_walk(text, true, "h", WalkMode::kName, "1.1.1.1", rec);
        EXPECT_EQ(found, c.fits ? 1 : 0) << c.id << " " << c.key << " " << c.info;
        if (found) {
            // The tokens must come back at full length, not cut to fit.
            EXPECT_EQ(rec.site_id.size(), c.id);
            EXPECT_EQ(rec.key_text.size(), c.key);
            EXPECT_EQ(rec.site_info.size(), c.info);
        }
        // The record ends the lookup: the later one is not reached.
        EXPECT_EQ(directory_walk(text, true, "later", WalkMode::kName, "1.1.1.1", rec),
                  c.fits ? 1 : 0);
    }
}

TEST(DirectoryProxyWalk, GivesTheFirstRangeOfTheFirstRecordListingTheHost) {
    // The host is listed, but the range count of 0 makes the record malformed, so there is no
    // address to give.
    const std::string text = kSite1 + " K1 0 1 a.example\n" +  // ends the records
                             "";
    ProxyAddress addr;
    EXPECT_EQ(directory_proxy_walk(text, false, "a.example", addr), 0);

    const std::string dir = kSite1 + " K1 2 10.0.0.1 255.255.255.255 10.0.0.2 255.0.0.0 1 a\n" +
                            kSite2 + " K2 1 192.0.2.7 0.0.0.0 0\n" +  // no names: next record
                            kSite3 + " K3 1 198.51.100.9 255.255.255.0 2 b c\n";
    // A null address means not found. "A" differs from the listed "a" in letter case alone and
    // must fail.
    struct Case {
        const char* host;
        const char* address;
    } cases[] = {{"a", "10.0.0.1"}, {"c", "198.51.100.9"}, {"A", nullptr}, {"z", nullptr}};
    for (const auto& c : cases) {
        ProxyAddress a;
        int found = directory_proxy_walk(dir, false, c.host, a);
        EXPECT_EQ(found, c.address ? 1 : 0) << c.host;
        if (c.address && found) {
            EXPECT_EQ(a.address_text, c.address);
            EXPECT_EQ(a.address, win32::inet_addr(c.address));
        }
    }
    // With the site information token, which is skipped.
    const std::string with_info = kSite1 + " K1 info 1 10.0.0.3 0.0.0.0 1 a\n";
    EXPECT_EQ(directory_proxy_walk(with_info, true, "a", addr), 1);
    EXPECT_EQ(addr.address_text, "10.0.0.3");
    // Told that there is no site information, the walk takes "info" for the range count and finds
    // the record malformed.
    EXPECT_EQ(directory_proxy_walk(with_info, false, "a", addr), 0);
    // An address text too long for the callers' 32 bytes is no address.
    const std::string long_text = kSite1 + " K1 1 " + std::string(32, '1') + " 0.0.0.0 1 a\n";
    EXPECT_EQ(directory_proxy_walk(long_text, false, "a", addr), 0);
}

class PublicDirectory : public ::testing::Test {
  protected:
    test::IsolatedUser user;
    // No settling wait is needed here, because the lookups of this fixture bypass the cache.
    void write(const std::string& text, Form form) {
        test::write_data_file(user, "sudatpuk.ktd", text, form);
    }
};

TEST_F(PublicDirectory, TheVersionRecordDecidesWhetherRecordsCarrySiteInformation) {
    const std::string plain = kSite1 + " S0tFWQ== 1 10.0.0.0 255.0.0.0 1 shop.example\n";
    const std::string with_info =
        kSite1 + " S0tFWQ== Shop-Info 1 10.0.0.0 255.0.0.0 1 shop.example\n";
    struct Case {
        std::optional<std::uint32_t> version;
        const std::string* text;
        const char* info;  // null: no match
    } cases[] = {
        {std::nullopt, &plain, ""},
        {0x01021000, &plain, ""},
        {0x01021001, &with_info, "Shop-Info"},
        {0x7FFFFFFF, &with_info, "Shop-Info"},
        {std::nullopt, &with_info, nullptr},
        {0x01021001, &plain, nullptr},
    };
    for (Form form : {Form::kMasked, Form::kEncrypted}) {
        for (const auto& c : cases) {
            // All the rows share one user, so the version record of the row before has to go
            // first; otherwise the rows without a version would inherit it.
            std::remove(user.data_file("kt.ini").c_str());
            if (c.version) test::write_version(user, *c.version);
            write(*c.text, form);
            char key[kKeyTextSize], id[kSiteIdSize], info[kSiteInfoSize];
            // For records without site information the expected text is empty. The marker makes
            // sure that the lookup wrote that empty string itself.
            std::memset(info, 'X', sizeof info);
            int found =
                public_directory_lookup("shop.example", WalkMode::kName, key, id, info, "10.2.3.4");
            SCOPED_TRACE(std::string(test::form_name(form)) + " version " +
                         (c.version ? std::to_string(*c.version) : "none"));
            ASSERT_EQ(found, c.info ? 1 : 0);
            // The outputs have not been filled when there is no match, so they must not be read.
            if (!c.info) continue;
            EXPECT_STREQ(key, "S0tFWQ==");
            EXPECT_EQ(id, kSite1);
            EXPECT_STREQ(info, c.info);
        }
    }
}

TEST_F(PublicDirectory, OutputsAreFilledOnlyOnAMatchAndMayBeNull) {
    write(kSite1 + " KEY 1 192.0.2.0 255.255.255.0 1 h\n", Form::kEncrypted);
    char key[kKeyTextSize], id[kSiteIdSize], info[kSiteInfoSize];
    std::memset(key, 'X', sizeof key);
    std::memset(id, 'X', sizeof id);
    std::memset(info, 'X', sizeof info);
    EXPECT_EQ(public_directory_lookup("other", WalkMode::kName, key, id, info, "192.0.2.1"), 0);
    EXPECT_EQ(public_directory_lookup("192.0.3.1", WalkMode::kAddress, key, id, info, ""), 0);
    EXPECT_EQ(key[0], 'X');
    EXPECT_EQ(id[0], 'X');
    EXPECT_EQ(info[0], 'X');
    EXPECT_EQ(public_directory_lookup("192.0.2.200", WalkMode::kAddress, nullptr, nullptr, nullptr,
                                      nullptr),
              1);
    // One output is wanted and the others are null, so each pointer is checked separately.
    EXPECT_EQ(public_directory_lookup("h", WalkMode::kName, nullptr, id, nullptr, "192.0.2.1"), 1);
    EXPECT_EQ(id, kSite1);
}

TEST_F(PublicDirectory, AMissingOrUndecodableFileGivesNoMatch) {
    // Nothing has been written yet, so the file is missing.
    EXPECT_EQ(public_directory_lookup("h", WalkMode::kName, nullptr, nullptr, nullptr, "1.1.1.1"),
              0);
    // The record covers any address and lists "h", so the intact file would match. One byte less
    // has to make the whole file undecodable, not merely shorten the text.
    auto file = test::encode(kSite1 + " K 1 0.0.0.0 0.0.0.0 1 h", Form::kEncrypted);
    file.pop_back();
    test::write_all(user.data_file("sudatpuk.ktd"), file);
    EXPECT_EQ(public_directory_lookup("h", WalkMode::kName, nullptr, nullptr, nullptr, "1.1.1.1"),
              0);
    // An empty file is the third case and must also give no match.
    test::write_all(user.data_file("sudatpuk.ktd"), {});
    EXPECT_EQ(public_directory_lookup("h", WalkMode::kName, nullptr, nullptr, nullptr, "1.1.1.1"),
              0);
}

TEST_F(PublicDirectory, ProxyLookupGivesTheFirstRangeOfTheListingRecord) {
    // The records below carry the tokens I1 and I2, so this lookup too has to follow the version
    // record.
    test::write_version(user, 0x01021001);
    write(kSite1 + " K1 I1 1 10.0.0.1 255.0.0.0 1 a\n" + kSite2 +
              " K2 I2 2 198.51.100.9 255.255.255.255 10.0.0.9 0.0.0.0 2 b shop.example\n",
          Form::kMasked);
    std::uint32_t address = 0;
    char text[kAddressTextSize];
    ASSERT_EQ(directory_proxy_lookup("shop.example", &address, text, sizeof text), 1);
    EXPECT_STREQ(text, "198.51.100.9");
    EXPECT_EQ(address, win32::inet_addr("198.51.100.9"));
    // A caller that needs just the number may pass a null text of size 0.
    EXPECT_EQ(directory_proxy_lookup("a", &address, nullptr, 0), 1);
    EXPECT_EQ(address, win32::inet_addr("10.0.0.1"));
    std::memset(text, 'X', sizeof text);
    // The capital letter prevents the match, since names compare exactly, and the text buffer
    // keeps its marker.
    EXPECT_EQ(directory_proxy_lookup("Shop.example", &address, text, sizeof text), 0);
    EXPECT_EQ(text[0], 'X');
}

}  // namespace
}  // namespace vtapa

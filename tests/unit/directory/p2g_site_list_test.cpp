// SPDX-License-Identifier: Apache-2.0
#include "directory/p2g_site_list.h"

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

// "site identifier/site information" of the match, or "" for none. Every case goes through
// the directory cache too.
std::string walk(const std::string& text, const char* url, WalkMode mode, const char* address) {
    // Compares the cached with the uncached answer; the text returned below comes from the
    // uncached walk alone.
    test::expect_cache_agrees_on_p2g(text, url, mode, address);
    DirectoryRecord rec;
    if (!p2g_site_walk(text, url, mode, address, rec)) return "";
    return std::string(rec.site_id) + "/" + std::string(rec.site_info);
}

// Records 1 and 2 share a range, so between them the URL decides. Record 3 has two other ranges,
// and its URL has no path, so any page of that host fits it.
const std::string kList =
    kSite1 + " F1 Info1 1 10.0.0.0 255.0.0.0 2 http://h/shop https://h/secure\n" +  //
    kSite2 + " F2 Info2 1 10.0.0.0 255.0.0.0 1 http://h/other\n" +                  //
    kSite3 + " F3 Info3 2 172.16.0.0 255.240.0.0 192.168.0.0 255.255.0.0 1 http://h.x\n";

TEST(P2gSiteWalk, ACoveringRecordMatchesByUrlWithinSiteElseLaterRecordsAreTried) {
    struct Case {
        const char* url;
        const char* address;
        std::string match;
    } cases[] = {
        {"http://h/shop/item", "10.1.1.1", kSite1 + "/Info1"},
        {"http://h/shopping", "10.1.1.1", kSite1 + "/Info1"},
        {"HTTP://H/SHOP", "10.1.1.1", kSite1 + "/Info1"},
        {"https://h/secure/login", "10.1.1.1", kSite1 + "/Info1"},
        {"http://h/other/x", "10.1.1.1", kSite2 + "/Info2"},
        {"http://h/nothing", "10.1.1.1", ""},
        {"https://h/shop", "10.1.1.1", ""},
        {"http://h.x/anything", "192.168.3.3", kSite3 + "/Info3"},
        // Records 1 and 2 cover the address and do not list the page; record 3 does not
        // cover it, and nothing follows.
        {"http://h.x/anything", "10.1.1.1", ""},
        {"http://h/shop", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walk(kList, c.url, WalkMode::kName, c.address), c.match)
            << c.url << " at " << c.address;
}

TEST(P2gSiteWalk, AddressModeMatchesOnRangesAlone) {
    EXPECT_EQ(walk(kList, "10.2.3.4", WalkMode::kAddress, ""), kSite1 + "/Info1");
    EXPECT_EQ(walk(kList, "192.168.0.1", WalkMode::kAddress, "10.0.0.1"), kSite3 + "/Info3");
    // Text that is not a dotted address finds nothing, and the address argument does not step in
    // for it.
    EXPECT_EQ(walk(kList, "http://h/shop", WalkMode::kAddress, "10.0.0.1"), "");
}

TEST(P2gSiteWalk, AMalformedRecordEndsTheLookup) {
    // The zero mask covers any address and the URL fits the one asked for, so this record matches
    // whenever the walk gets to it.
    const std::string good = kSite2 + " F2 I2 1 0.0.0.0 0.0.0.0 1 http://h\n";
    struct Case {
        const char* what;
        std::string before;
    } cases[] = {
        {"no site information", kSite1 + " F1 1 0.0.0.0 0.0.0.0 1 http://x\n"},
        {"range count 0", kSite1 + " F1 I1 0 1 http://x\n"},
        {"URL count 0 after a covering range", kSite1 + " F1 I1 1 0.0.0.0 0.0.0.0 0\n"},
        {"URL count 0 after no covering range", kSite1 + " F1 I1 1 9.9.9.9 255.255.255.255 0\n"},
        {"site information too long",
         kSite1 + " F1 " + std::string(4096, 'i') + " 1 9.9.9.9 255.255.255.255 1 http://x\n"},
    };
    // Shows that the good record matches alone, so the empty results below are due to the record
    // in front of it.
    EXPECT_EQ(walk(good, "http://h/a", WalkMode::kName, "1.1.1.1"), kSite2 + "/I2");
    for (const auto& c : cases)
        EXPECT_EQ(walk(c.before + good, "http://h/a", WalkMode::kName, "1.1.1.1"), "") << c.what;
}

TEST(P2gProxyWalk, MatchesAListedUrlsHostInAnyCaseAndGivesTheFirstRange) {
    const std::string text =
        kSite1 + " F1 I1 -1\n" +  // a negative range count skips to the next record
        kSite2 + " F2 I2 1 203.0.113.1 255.255.255.255 1 http://other.example/\n" + kSite3 +
        " F3 I3 2 198.51.100.5 255.0.0.0 198.51.100.6 255.0.0.0 2 " +
        "https://a.example/x http://Shop.Example:8080/cart\n";
    // A null address means no match. The host must be equal as a whole: "example" is just the end
    // of a listed one, and the port is not part of the host, so "shop.example:8080" fails while
    // "shop.example" is found through a URL with that port.
    struct Case {
        const char* host;
        const char* address;
    } cases[] = {
        {"shop.example", "198.51.100.5"},
        {"SHOP.EXAMPLE", "198.51.100.5"},
        {"a.example", "198.51.100.5"},
        {"other.example", "203.0.113.1"},
        {"example", nullptr},
        {"shop.example:8080", nullptr},
    };
    for (const auto& c : cases) {
        ProxyAddress a;
        int found = p2g_proxy_walk(text, c.host, a);
        EXPECT_EQ(found, c.address ? 1 : 0) << c.host;
        if (found && c.address) {
            EXPECT_EQ(a.address_text, c.address);
            EXPECT_EQ(a.address, win32::inet_addr(c.address));
        }
    }
}

TEST(P2gSiteList, LookupsReadTheDataFolderListInEitherForm) {
    for (Form form : {Form::kMasked, Form::kEncrypted}) {
        SCOPED_TRACE(test::form_name(form));
        // A new user for each form, so the first lookup meets a data folder without the list.
        test::IsolatedUser user;
        char id[kSiteIdSize], info[kSiteInfoSize];
        // The marker shows that a failed lookup leaves the caller's buffer as it was.
        std::memset(id, 'X', sizeof id);
        EXPECT_EQ(p2g_site_lookup("http://h/shop", WalkMode::kName, id, info, "10.0.0.1"), 0);
        EXPECT_EQ(id[0], 'X');
        test::write_data_file(user, "sudatp2g.ktd", kList, form);
        ASSERT_EQ(p2g_site_lookup("http://h/shop/a", WalkMode::kName, id, info, "10.0.0.1"), 1);
        EXPECT_EQ(id, kSite1);
        EXPECT_STREQ(info, "Info1");
        EXPECT_EQ(p2g_site_lookup("http://h/none", WalkMode::kName, id, info, "10.0.0.1"), 0);

        std::uint32_t address = 0;
        char text[kAddressTextSize];
        ASSERT_EQ(p2g_proxy_lookup("H.X", &address, text, sizeof text), 1);
        EXPECT_STREQ(text, "172.16.0.0");
        EXPECT_EQ(address, win32::inet_addr("172.16.0.0"));
        EXPECT_EQ(p2g_proxy_lookup("nowhere", &address, text, sizeof text), 0);
    }
}

}  // namespace
}  // namespace vtapa

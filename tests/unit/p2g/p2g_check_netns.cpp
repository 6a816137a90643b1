// SPDX-License-Identifier: Apache-2.0
// The page check end to end against a small web server with a fixed clock, inside the
// test's own network namespace: the site list, the check table, both fetches and the
// remembered sites.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "p2g/check_names.h"
#include "p2g/p2g_check.h"
#include "p2g_test_site.h"
#include "platform/win32.h"

namespace vtapa {
namespace {

using test::FixedDateServer;
using test::SiteListRecord;

constexpr const char* kServer = "127.0.0.2";
constexpr const char* kDate = "Sat, 07 Mar 2009 13:46:00 GMT";
constexpr CheckDate kServerDate{2009, 3, 7, 13, 46};

std::string guid(unsigned n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-1111-2222-3333-444444444444}", n);
    return buf;
}

// A site that serves its due check file and an empty page for anything else.
FixedDateServer::Handler serving(const CheckFile& due) {
    return [due](const std::string& path) -> std::optional<std::string> {
        if (path == "/p2g/" + due.page_name) return due.body;
        return "";
    };
}

// The outputs of one check, pre-filled so that untouched outputs show.
struct Outputs {
    char id[1024];
    char info[4096];
    Outputs() {
        std::memset(id, '#', sizeof id);
        std::memset(info, '#', sizeof info);
        id[sizeof id - 1] = info[sizeof info - 1] = '\0';
    }
    bool untouched() const { return id[0] == '#' && id[1] == '#' && info[0] == '#'; }
};

class P2gCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!std::getenv("VTAPA_IN_NETNS")) return;
        test::add_hosts({{kServer, "quarter.p2g.test"},
                         {kServer, "half.p2g.test"},
                         {kServer, "offset.p2g.test"},
                         {kServer, "remember.p2g.test"},
                         {kServer, "forget.p2g.test"},
                         {kServer, "two.p2g.test"},
                         {kServer, "broken.p2g.test"},
                         {kServer, "unlisted.p2g.test"},
                         {kServer, "many.p2g.test"},
                         {"127.0.0.9", "down.p2g.test"}});
    }
    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
    }

    // One site: listed for http://HOST/, one quarter-hour entry under http://HOST/p2g/.
    void one_site(const std::string& host, unsigned n, std::uint32_t scheme = 0,
                  std::uint32_t remember = 0) {
        test::write_site_list(user_, {{guid(n), host + "-info", {"http://" + host + "/"}}});
        test::write_check_table(user_,
                                {{guid(n), "pfx", "http://" + host + "/p2g", scheme, remember}});
    }

    int check(const std::string& url, Outputs& out) {
        return ktp2g_authenticate(url.c_str(), out.id, out.info);
    }

    test::IsolatedUser user_;
};

TEST_F(P2gCheck, QuarterHourBodyMustBeExactlyTheEightDigits) {
    one_site("quarter.p2g.test", 1);
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    std::string upper = due.body;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, due.body) << "pick a prefix whose body has a letter";

    struct Case {
        const char* what;
        std::optional<std::string> body;
        int result;
    } cases[] = {
        {"the expected digits", due.body, 1},
        {"followed by a line end", due.body + "\n", 0},
        {"in capitals", upper, 0},
        {"shorter than 8 bytes", due.body.substr(0, 7), 0},
        {"not served", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedDateServer server(kServer, kDate,
                               [&](const std::string& path) -> std::optional<std::string> {
                                   if (path == "/p2g/index.html") return "<html></html>";
                                   if (path == "/p2g/" + due.page_name) return c.body;
                                   return std::nullopt;
                               });
        Outputs out;
        EXPECT_EQ(check("http://quarter.p2g.test/login?x=1", out), c.result);
        // Listed: the outputs are filled whether or not the page passes.
        EXPECT_STREQ(out.id, guid(1).c_str());
        EXPECT_STREQ(out.info, "quarter.p2g.test-info");
        server.stop();
        EXPECT_EQ(server.paths(),
                  (std::vector<std::string>{"/p2g/index.html", "/p2g/" + due.page_name}));
    }
}

TEST_F(P2gCheck, HalfDaySchemeAndTheInstallsDayOffset) {
    one_site("half.p2g.test", 2, kSchemeHalfDay);
    const CheckFile today = half_day_file("pfx", kServerDate);
    // "cache" words 1, 2, 3, 4: this install looks 10 days ahead, to 2009-03-17.
    const CheckFile ahead = half_day_file("pfx", {2009, 3, 17, 13, 46});
    auto serve = [](const CheckFile& f) {
        return [f](const std::string& path) -> std::optional<std::string> {
            if (path == "/p2g/index.html") return "";
            if (path == "/p2g/" + f.page_name) return f.body;
            return std::nullopt;
        };
    };
    Outputs out;
    {
        FixedDateServer server(kServer, kDate, serve(today));
        EXPECT_EQ(check("http://half.p2g.test/", out), 1);
    }
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_WRITE, &key), ERROR_SUCCESS);
    auto mask = test::from_hex("01000000 02000000 03000000 04000000");
    RegSetValueExA(key, "cache", 0, REG_BINARY, mask.data(), DWORD(mask.size()));
    RegCloseKey(key);
    {
        FixedDateServer server(kServer, kDate, serve(today));
        EXPECT_EQ(check("http://half.p2g.test/", out), 0);
    }
    {
        FixedDateServer server(kServer, kDate, serve(ahead));
        EXPECT_EQ(check("http://half.p2g.test/", out), 1);
    }
}

TEST_F(P2gCheck, ResponseWithoutDateIsAFailedDateFetch) {
    one_site("offset.p2g.test", 3);
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, "", serving(due));
    Outputs out;
    EXPECT_EQ(check("http://offset.p2g.test/", out), 0);
    server.stop();
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/p2g/index.html"});
}

TEST_F(P2gCheck, RememberedSitePassesWithoutTheServer) {
    test::write_site_list(user_, {{guid(4), "r", {"http://remember.p2g.test/"}},
                                  {guid(5), "f", {"http://forget.p2g.test/"}}});
    std::vector<CheckEntryText> entries = {
        {guid(4), "pfx", "http://remember.p2g.test/p2g/", 0, kRememberPass},
        {guid(5), "pfx", "http://forget.p2g.test/p2g/", 0, 0}};
    test::write_check_table(user_, entries);
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, kDate, serving(due));
    Outputs out;
    EXPECT_EQ(check("http://remember.p2g.test/a", out), 1);
    EXPECT_EQ(check("http://forget.p2g.test/a", out), 1);
    server.stop();

    // Same site key (scheme and host), any page of it.
    EXPECT_EQ(check("http://remember.p2g.test/b/c", out), 1);
    EXPECT_EQ(check("http://forget.p2g.test/a", out), 0);
    // Remembered only while an entry with the site's identifier is in the table.
    test::write_check_table(user_, {entries[1]});
    EXPECT_EQ(check("http://remember.p2g.test/a", out), 0);
}

TEST_F(P2gCheck, SecondEntryIsTriedOnlyWhenTheFirstsDateFetchFails) {
    test::write_site_list(user_, {{guid(6), "two", {"http://two.p2g.test/"}}});
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, kDate,
                           [&](const std::string& path) -> std::optional<std::string> {
                               if (path == "/good/" + due.page_name) return due.body;
                               if (path == "/wrong/" + due.page_name) return "00000000";
                               return "";
                           });
    Outputs out;
    // Nothing listens on down.p2g.test: the first entry's date fetch fails.
    test::write_check_table(user_, {{guid(6), "pfx", "http://down.p2g.test/good/", 0, 0},
                                    {guid(6), "pfx", "http://two.p2g.test/good/", 0, 0}});
    EXPECT_EQ(check("http://two.p2g.test/", out), 1);
    // The first entry's date fetch succeeds: its wrong page decides.
    test::write_check_table(user_, {{guid(6), "pfx", "http://two.p2g.test/wrong/", 0, 0},
                                    {guid(6), "pfx", "http://two.p2g.test/good/", 0, 0}});
    EXPECT_EQ(check("http://two.p2g.test/", out), 0);
}

TEST_F(P2gCheck, AboutPagesAndUnlistedPagesLeaveTheOutputsAlone) {
    // A record that would take every about: page and every page of unlisted.p2g.test/in/.
    test::write_site_list(user_, {{guid(7), "about", {"about:blank"}, "0.0.0.0 0.0.0.0"},
                                  {guid(8), "in", {"http://unlisted.p2g.test/in/"}}});
    test::write_check_table(user_, {});
    for (const char* url :
         {"about:", "about:blank", "http://unlisted.p2g.test/out/x", "http://nowhere.p2g.test/"}) {
        SCOPED_TRACE(url);
        Outputs out;
        EXPECT_EQ(check(url, out), 0);
        EXPECT_TRUE(out.untouched());
    }
    // The short-cut is for the host "about" exactly.
    Outputs out;
    EXPECT_EQ(check("About:blank", out), 0);
    EXPECT_STREQ(out.id, guid(7).c_str());
    // Null outputs are allowed.
    EXPECT_EQ(ktp2g_authenticate("http://unlisted.p2g.test/in/", nullptr, nullptr), 0);
}

TEST_F(P2gCheck, NoDataFolderGivesMinusOne) {
    test::ScopedEnv appdata("APPDATA", user_.data_file("sudatp2g.ktd"));  // a file
    test::write_text(user_.data_file("sudatp2g.ktd"), "x");
    Outputs out;
    EXPECT_EQ(check("about:blank", out), -1);
    EXPECT_TRUE(out.untouched());
}

TEST_F(P2gCheck, TableOffsetsPastItsEnd) {
    test::write_site_list(user_, {{guid(9), "broken", {"http://broken.p2g.test/"}}});
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, kDate,
                           [&](const std::string& path) -> std::optional<std::string> {
                               if (path == "/good/" + due.page_name) return due.body;
                               return "";
                           });
    // Entry 0 is for the same site, with a wrong page; its name prefix offset is then moved
    // past the end of the table, so it is skipped and entry 1 decides.
    auto plain = *build_check_table(
        std::vector<CheckEntryText>{{guid(9), "pfx", "http://broken.p2g.test/wrong/", 0, 0},
                                    {guid(9), "pfx", "http://broken.p2g.test/good/", 0, 0}});
    Outputs out;
    test::write_check_table_plain(user_, plain);
    EXPECT_EQ(check("http://broken.p2g.test/", out), 0);

    auto skipped = plain;
    store_u32le(&skipped[20 + 4], static_cast<std::uint32_t>(plain.size() + 100));
    test::write_check_table_plain(user_, skipped);
    EXPECT_EQ(check("http://broken.p2g.test/", out), 1);

    // A header whose entry table lies outside: no entry, 0, but the site was listed.
    auto outside = plain;
    store_u32le(&outside[8], 0xFFFFFF00u);
    test::write_check_table_plain(user_, outside);
    Outputs listed;
    EXPECT_EQ(check("http://broken.p2g.test/", listed), 0);
    EXPECT_STREQ(listed.id, guid(9).c_str());
}

TEST_F(P2gCheck, ConcurrentChecksOfOneRememberedSite) {
    one_site("many.p2g.test", 10, 0, kRememberPass);
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, kDate, serving(due));
    std::vector<std::thread> threads;
    std::vector<int> results(8 * 3, -2);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i)
                results[t * 3 + i] = ktp2g_authenticate("http://many.p2g.test/", nullptr, nullptr);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(results, std::vector<int>(8 * 3, 1));
}

// With a proxy in use the host is not resolved: the P2G site list's proxy lookup gives the
// address the site lookup matches ranges against.
TEST_F(P2gCheck, ProxyInUseTakesTheAddressFromTheSiteList) {
    // A LAN interface, and the library's own setting that forces the proxy path.
    if (std::system("ip link add p2g0 type veth peer name p2g1 2>/dev/null") != 0)
        GTEST_SKIP() << "no veth links in this namespace";
    struct RemoveLink {
        ~RemoveLink() { [[maybe_unused]] int r = std::system("ip link del p2g0"); }
    } remove_link;
    ASSERT_EQ(std::system("ip link set p2g0 up"), 0);
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_WRITE, &key), ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExA(key, "flags_m", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
    RegCloseKey(key);

    // proxied.p2g.test is in no hosts file; its record's first range is 127.0.0.2 exactly.
    test::write_site_list(
        user_, {{guid(11), "proxied", {"http://proxied.p2g.test/"}, "127.0.0.2 255.255.255.255"}});
    test::write_check_table(user_, {{guid(11), "pfx", "http://quarter.p2g.test/p2g", 0, 0}});
    const CheckFile due = quarter_hour_file("pfx", kServerDate);
    FixedDateServer server(kServer, kDate, serving(due));
    Outputs out;
    EXPECT_EQ(check("http://PROXIED.p2g.test/x", out), 1);
    EXPECT_STREQ(out.id, guid(11).c_str());
}

}  // namespace
}  // namespace vtapa

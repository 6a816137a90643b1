// SPDX-License-Identifier: Apache-2.0
// `vtapa browser-host` driven over its framing as a browser drives it, against the
// reference site server and nginx: every operation, every verdict, malformed messages, and
// many checks at once while one site never answers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "browser_world.h"
#include "listening_socket.h"

namespace vtapa::test {
namespace {

using nlohmann::json;

// Gives each test a skip or a ready web server before its body runs, and two helpers for JSON
// requests and replies. A test then starts a host process of its own, sends it framed messages and
// judges the replies, the exit status or the log. The world behind browser_world() is shared
// between the tests, so those that depend on registrations or data files call reset() first, then
// start their site servers, then the host. A log is read after wait_exit(), when the host has
// written all it will write.
class BrowserHost : public ::testing::Test {
  protected:
    // The variable is tested before browser_world() is touched, so outside the namespace this
    // fixture builds nothing. GTEST_SKIP returns from SetUp, and after a skip or a failed ASSERT
    // here the test body does not run.
    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        ASSERT_TRUE(browser_world().web().ready()) << browser_world().web().error_log();
    }

    static json check(HostProcess& host, const std::string& url, int id = 1) {
        return host.ask({{"id", id}, {"op", "check"}, {"url", url}});
    }
    // The reply must have a "site" member, since operator[] on a const json does not add a missing
    // key. A null site gives an empty text, which the verdict table uses for "no site".
    static std::string site_id(const json& reply) {
        return reply["site"].is_object() ? reply["site"]["id"].get<std::string>() : "";
    }
};

TEST_F(BrowserHost, MalformedMessagesGetAnErrorReplyAndTheHostGoesOn) {
    auto host = browser_world().start_host();
    struct Case {
        const char* what;
        std::string bytes;  // framed unless a frame is given
        const char* error;
    } cases[] = {
        {"not JSON", HostProcess::frame("{\"op\": "), "bad-json"},
        {"an empty message", HostProcess::frame(""), "bad-json"},
        {"not UTF-8", HostProcess::frame("{\"op\":\"status\",\"x\":\"\xC3\x28\"}"), "bad-utf8"},
        {"an overlong form", HostProcess::frame("{\"op\":\"\xC0\xAF\"}"), "bad-utf8"},
        {"not an object", HostProcess::frame("[1,2]"), "bad-request"},
        {"an id that is an object", HostProcess::frame("{\"id\":{},\"op\":\"status\"}"),
         "bad-request"},
        {"no op", HostProcess::frame("{\"id\":1}"), "bad-request"},
        {"an unknown op", HostProcess::frame("{\"id\":1,\"op\":\"delete\"}"), "unknown-op"},
        {"check without url", HostProcess::frame("{\"op\":\"check\"}"), "bad-request"},
        {"url not a text", HostProcess::frame("{\"op\":\"check\",\"url\":7}"), "bad-request"},
        {"url with a line break",
         HostProcess::frame("{\"op\":\"check\",\"url\":\"http://a.test/\\n\"}"), "bad-request"},
        {"a tab that is no integer",
         HostProcess::frame("{\"op\":\"check\",\"tab\":\"7\",\"url\":\"http://a.test/\"}"),
         "bad-request"},
        {"a host that decodes to a percent sign",
         HostProcess::frame("{\"op\":\"check\",\"url\":\"http://bank%25test/\"}"), "refused"},
        {"a host with two trailing dots",
         HostProcess::frame("{\"op\":\"check\",\"url\":\"http://bank.test../\"}"), "refused"},
        {"a URL without a host", HostProcess::frame("{\"op\":\"listed\",\"url\":\"http://:80/\"}"),
         "refused"},
        {"a file URL", HostProcess::frame("{\"op\":\"check\",\"url\":\"file:///etc/passwd\"}"),
         "refused"},
        {"a javascript URL",
         HostProcess::frame("{\"op\":\"register\",\"url\":\"javascript:alert(1)\"}"), "refused"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host->send_raw(c.bytes));
        auto reply = host->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_EQ((*reply)["error"], c.error);
        // The host still answers.
        EXPECT_EQ(host->ask({{"id", ++n}, {"op", "status"}})["id"], n);
    }
    // A text id comes back as it was sent.
    EXPECT_EQ(host->ask({{"id", "tab-7"}, {"op", "status"}})["id"], "tab-7");
    // A length over the cap: the stream cannot be trusted after it, so the host says so at
    // once, reads no further and ends.
    {
        auto big = browser_world().start_host();
        const std::uint32_t length = 0xFFFFFFF0u;
        ASSERT_TRUE(big->send_raw(std::string(reinterpret_cast<const char*>(&length), 4) +
                                  "{\"op\":\"status\"}"));
        auto reply = big->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error"], "too-large");
        EXPECT_TRUE(big->output_ended());
        EXPECT_EQ(big->wait_exit(), 1);
    }
    // A length whose message never comes: the reply says so, and the host ends.
    ASSERT_TRUE(host->send_raw(std::string("\x00\x10\x00\x00", 4) + "only this"));
    host->close_input();
    auto last = host->receive();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["error"], "truncated");
    EXPECT_TRUE(host->output_ended());
    EXPECT_EQ(host->wait_exit(), 1);
}

// An end of input between messages is a normal goodbye: no reply, exit status 0. An end inside a
// message, even inside its length, is an error: one "truncated" reply, then exit status 1.
TEST_F(BrowserHost, TheInputEndingBetweenMessagesOrInsideALength) {
    {
        auto host = browser_world().start_host();
        host->close_input();
        EXPECT_TRUE(host->output_ended());
        EXPECT_EQ(host->wait_exit(), 0);
    }
    auto host = browser_world().start_host();
    // Half of a four-byte length. The explicit count of 2 is needed because the second byte is
    // zero, where a plain C string would end.
    host->send_raw(std::string("\x05\x00", 2));
    host->close_input();
    auto reply = host->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "truncated");
    EXPECT_TRUE(host->output_ended());
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_NE(host->log_text().find("ended inside a message"), std::string::npos);
}

TEST_F(BrowserHost, TheLogNamesNoUrlUnlessDebugging) {
    const std::string url = "http://private-page.test/account?token=1234";
    for (bool debug : {false, true}) {
        auto host = browser_world().start_host(debug ? std::vector<std::string>{"--debug"}
                                                     : std::vector<std::string>{});
        EXPECT_EQ(check(*host, url)["verdict"], "not-participating");
        // The bank is in the directory but no server is started for it here, so the test asks just
        // for a verdict other than that of an unlisted site.
        EXPECT_NE(check(*host, "http://bank.test/x")["verdict"], "not-participating");
        host->close_input();
        ASSERT_EQ(host->wait_exit(), 0);
        const std::string log = host->log_text();
        EXPECT_NE(log.find("check 1: not-participating"), std::string::npos) << log;
        // Compares "was it found" with debug, so one line checks both directions: the host name
        // must be absent without the switch and present with it.
        EXPECT_EQ(log.find("private-page") != std::string::npos, debug) << log;
        EXPECT_EQ(log.find("bank.test") != std::string::npos, debug) << log;
    }
}

TEST_F(BrowserHost, OnlyTheVtapaExtensionMayStartIt) {
    // As Chromium starts it: the origin of the extension is the one argument.
    auto ours = std::make_unique<HostProcess>(
        std::vector<std::string>{browser_world().host_program(),
                                 "chrome-extension://nbeobjpkikmmmpaacphffkdombklcajf/"},
        browser_world().tool_folder() + "/ours.log");
    // The accepted start comes first: with the same program and a different origin below, the
    // refusal can be put down to the argument.
    EXPECT_EQ(ours->ask({{"id", 1}, {"op", "status"}})["ok"], true);
    auto other = std::make_unique<HostProcess>(
        std::vector<std::string>{browser_world().host_program(),
                                 "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        browser_world().tool_folder() + "/other.log");
    // The test neither sends a message nor closes the input, so the host has to end by itself.
    EXPECT_EQ(other->wait_exit(), 1);
    EXPECT_NE(other->log_text().find("another extension"), std::string::npos);
}

// The verdicts of one client, registered at bank.test only.
TEST_F(BrowserHost, EveryVerdict) {
    BrowserWorld& w = browser_world();
    w.reset();
    w.publish_check_files(kCheckPrefix);
    auto bank = w.serve(kBank, "verdicts-bank.db");
    auto shop = w.serve(kShop, "verdicts-shop.db");
    auto host = w.start_host();
    json reg = host->ask({{"id", 1}, {"op", "register"}, {"url", page_of(kBank.host, "/login")}});
    ASSERT_EQ(reg["registered"], true) << reg.dump();
    EXPECT_EQ(site_id(reg), kBank.site_id);

    struct Case {
        std::string url;
        const char* verdict;
        const char* page_check;
        const char* site;         // site identifier, null for none
        const char* reason = "";  // for unverified and declined
    } cases[] = {
        {page_of(kBank.host, "/account"), "genuine", "pass", kBank.site_id},
        {page_of(kShop.host), "unregistered", "not-listed", kShop.site_id},
        {page_of(kLookalikeHost), "unverified", "not-listed", kBank.site_id,
         "ADDRESS_OUTSIDE_SITE"},
        {page_of(kSilent.host), "unverified", "not-listed", kSilent.site_id, "AUTH_CONNECT"},
        {page_of(kNewsHost), "not-participating", "not-listed", nullptr},
        {"HTTPS://news.test/", "not-participating", "not-listed", nullptr},
        // The site under its own address.
        {page_of(kBank.address), "genuine", "not-listed", kBank.site_id},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const json r = check(*host, c.url, ++id);
        EXPECT_EQ(r["id"], id);
        EXPECT_EQ(r["verdict"], c.verdict) << r.dump();
        EXPECT_EQ(r["page_check"], c.page_check) << r.dump();
        EXPECT_EQ(site_id(r), c.site ? c.site : "");
        if (*c.reason) {
            EXPECT_EQ(r["reason"]["name"], c.reason) << r.dump();
        }
    }
    EXPECT_EQ(check(*host, page_of(kBank.host))["site"]["info"], kBankInfo);

    // Altered check files: the authentication still holds, the page check fails.
    w.publish_check_files("someoneelse");
    json altered = check(*host, page_of(kBank.host, "/account"));
    EXPECT_EQ(altered["verdict"], "genuine");
    EXPECT_EQ(altered["page_check"], "fail");
    w.publish_check_files(kCheckPrefix);

    // The server's proof is wrong.
    bank.reset();
    bank = w.serve(kBank, "verdicts-bank.db", {"--wrong-secret"});
    EXPECT_EQ(check(*host, page_of(kBank.host))["verdict"], "mismatch");

    // An impostor at the site's own address.
    bank.reset();
    ImpostorServer impostor(kBank);
    ASSERT_TRUE(impostor.listening());
    json fake = check(*host, page_of(kBank.host, "/account"));
    EXPECT_EQ(fake["verdict"], "unverified") << fake.dump();
    EXPECT_TRUE(fake["reason"]["code"].is_string()) << fake.dump();
    EXPECT_EQ(site_id(fake), kBank.site_id);
}

// One host process answers before and after the registration, so an "unregistered" verdict must
// not be remembered past it.
TEST_F(BrowserHost, RegisterThenGenuine) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto shop = w.serve(kShop, "register-shop.db");
    auto host = w.start_host();
    EXPECT_EQ(check(*host, page_of(kShop.host))["verdict"], "unregistered");
    json reg = host->ask({{"id", 2}, {"op", "register"}, {"url", page_of(kShop.host)}});
    EXPECT_EQ(reg["registered"], true) << reg.dump();
    EXPECT_EQ(check(*host, page_of(kShop.host, "/basket"))["verdict"], "genuine");

    // No server to register with: the reason comes back.
    json failed = host->ask({{"id", 3}, {"op", "register"}, {"url", page_of(kSilent.host)}});
    // Two different failures: the silent site is listed but nothing answers at its address, while
    // the news host has no entry to register with.
    EXPECT_EQ(failed["registered"], false);
    EXPECT_EQ(failed["reason"]["name"], "REG_CONNECT") << failed.dump();
    json unlisted = host->ask({{"id", 4}, {"op", "register"}, {"url", page_of(kNewsHost)}});
    EXPECT_EQ(unlisted["reason"]["name"], "REG_NOT_LISTED") << unlisted.dump();
}

TEST_F(BrowserHost, StatusAndUpdate) {
    BrowserWorld& w = browser_world();
    w.reset();
    // Has to happen before the host starts, so that the first status finds no stored update and
    // reports null.
    std::remove(world().user().data_file("browser-host.json").c_str());  // the last update
    auto host = w.start_host();
    json s = host->ask({{"id", 1}, {"op", "status"}});
    EXPECT_EQ(s["identity"], true);
    // The version that AuthWorld::write_directory packs into kt.ini; the update published below is
    // one higher.
    EXPECT_EQ(s["data_files"]["kt.ini"], "0x01021001");
    EXPECT_TRUE(s["last_update"].is_null());
    EXPECT_EQ(s["library"]["version"], "1.0.0.5");

    w.publish_update(0x01021002);
    json u = host->ask({{"id", 2}, {"op", "update"}});
    EXPECT_EQ(u["updated"], true) << u.dump();
    EXPECT_EQ(u["last_update"]["result"], "updated");
    // Asked again of the same host, so the file version must be read anew and not kept from the
    // start.
    s = host->ask({{"id", 3}, {"op", "status"}});
    EXPECT_EQ(s["data_files"]["kt.ini"], "0x01021002");
    EXPECT_EQ(s["last_update"], u["last_update"]);
    // The last update outlives the host.
    host.reset();
    host = w.start_host();
    EXPECT_EQ(host->ask({{"id", 4}, {"op", "status"}})["last_update"], u["last_update"]);
    // And the directory it installed still lists the sites.
    EXPECT_EQ(check(*host, page_of(kShop.host))["site"]["id"], kShop.site_id);

    // Without an identity.
    std::remove(world().user().data_file("edatprk.ktd").c_str());
    // The host is already running when the key file goes, so the identity is looked up per
    // request. The file stays removed after this test, and the tests below begin with reset().
    EXPECT_EQ(host->ask({{"id", 5}, {"op", "status"}})["identity"], false);
    json none = check(*host, page_of(kShop.host));
    EXPECT_EQ(none["verdict"], "unverified");
    EXPECT_EQ(none["reason"]["name"], "NO_IDENTITY");
}

// The host reads a URL as the browser does and checks the host the page really comes from;
// what reaches the library is rebuilt from the parts, so user information, queries and
// fragments never reach the site's server or count against the length limit.
TEST_F(BrowserHost, UrlFormsGetTheVerdictOfTheHostThePageComesFrom) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto bank = w.serve(kBank, "url-forms-bank.db");
    auto host = w.start_host();
    ASSERT_EQ(
        host->ask({{"id", 1}, {"op", "register"}, {"url", page_of(kBank.host)}})["registered"],
        true);
    const std::string long_tail = "?" + std::string(20000, 'q') + "#" + std::string(20000, 'f');
    struct Case {
        std::string url;
        const char* verdict;
        const char* host;
        bool hidden_host;
        const char* reason = "";
    } cases[] = {
        // The bank's name as user information before another host.
        {"http://bank.test:7033@login.bank.test/account", "unverified", kLookalikeHost, true,
         "ADDRESS_OUTSIDE_SITE"},
        {"http://bank.test@login.bank.test/", "unverified", kLookalikeHost, true,
         "ADDRESS_OUTSIDE_SITE"},
        {"http://bank.test:secret@news.test/", "not-participating", kNewsHost, true},
        {"http://bank.test@news.test/", "not-participating", kNewsHost, true},
        // User information before the genuine host hides nothing the verdict depends on.
        {"http://user:pw@bank.test/account", "genuine", "bank.test", true},
        // A backslash is a slash to the browser: the host is the bank's.
        {"http://bank.test\\@login.bank.test/", "genuine", "bank.test", false},
        {"http://BANK.TEST./account", "genuine", "bank.test", false},
        {"HTTP://Bank.Test:80/account", "genuine", "bank.test", false},
        {"http://bank.test/account" + long_tail, "genuine", "bank.test", false},
        {"http://bank.test/" + std::string(9000, 'p'), "unverified", "bank.test", false,
         "URL_TOO_LONG"},
        {"http://news.test/" + std::string(9000, 'p'), "not-participating", kNewsHost, false},
        // The bank's own address in other IPv4 notations.
        {"http://0x7f.0.0.2/", "genuine", kBank.address, false},
        {"http://2130706434/", "genuine", kBank.address, false},
        {"http://0177.0.0.2/", "genuine", kBank.address, false},
        {"http://127.2/", "genuine", kBank.address, false},
        {"http://0x7f.0.0.2./", "genuine", kBank.address, false},
        {"http://127.0.0.%32/", "genuine", kBank.address, false},  // decoded, then read
        {"http://bank%2Etest/account", "genuine", "bank.test", false},
        // A name in another script is its ASCII form, which no directory lists.
        {"http://b\u00e4nk.test/", "not-participating", "xn--bnk-qla.test", false},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        const json r = check(*host, c.url, ++id);
        EXPECT_EQ(r["verdict"], c.verdict) << r.dump().substr(0, 400);
        EXPECT_EQ(r["host"], c.host);
        EXPECT_EQ(r["hidden_host"], c.hidden_host);
        if (*c.reason) {
            EXPECT_EQ(r["reason"]["name"], c.reason) << r.dump().substr(0, 400);
        }
        const json listed = host->ask({{"id", ++id}, {"op", "listed"}, {"url", c.url}});
        EXPECT_EQ(listed["listed"], std::string(c.verdict) != "not-participating");
        EXPECT_EQ(listed["host"], c.host);
        if (std::string(c.host) == "bank.test") {
            EXPECT_EQ(listed["site"]["info"], kBankInfo) << listed.dump();
        }
    }
    // Registration at a URL that hides its host registers at the real host.
    json reg = host->ask({{"id", 2}, {"op", "register"}, {"url", "http://bank.test@news.test/"}});
    EXPECT_EQ(reg["registered"], false);
    EXPECT_EQ(reg["reason"]["name"], "REG_NOT_LISTED") << reg.dump();
}

// Anyone who answers at a site's address can send the bare keywords and the maintenance
// notice: at a site where this client holds a record they prove nothing, and are a warning.
TEST_F(BrowserHost, KeywordAnswersAtARegisteredSiteProveNothing) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto host = w.start_host();
    {
        auto bank = w.serve(kBank, "keywords-bank.db");
        ASSERT_EQ(
            host->ask({{"id", 1}, {"op", "register"}, {"url", page_of(kBank.host)}})["registered"],
            true);
    }
    struct Case {
        std::vector<std::string> switches;
        const char* store;
        const char* reason;
    } cases[] = {
        {{"--maintenance"}, "keywords-bank.db", "MAINTENANCE"},
        {{"--unsupported"}, "keywords-bank.db", "CLIENT_UNSUPPORTED"},
        {{"--status", "0"}, "keywords-bank.db", "DECLINED"},
        {{"--no-record"}, "keywords-bank.db", "NO_RECORD"},
        {{"--enabled"}, "keywords-bank.db", "RECORD_DROPPED"},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto bank = w.serve(kBank, c.store, c.switches);
        const json r = check(*host, page_of(kBank.host, "/login"), ++id);
        EXPECT_EQ(r["verdict"], "unverified") << r.dump();
        EXPECT_EQ(r["reason"]["name"], c.reason) << r.dump();
        EXPECT_EQ(r["reason"]["unproven"], true) << r.dump();
    }
    // "enabled" made the library forget the record; the host does not: until this client
    // registers there again, whatever answers at the site's address is no proof, also for a
    // host started anew.
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"--maintenance"}, {"--enabled"}, {}}) {
        SCOPED_TRACE(switches.empty() ? "a store that knows nothing" : switches[0]);
        host = w.start_host();
        auto bank = w.serve(kBank, "keywords-after.db", switches);
        const json r = check(*host, page_of(kBank.host, "/login"), ++id);
        EXPECT_EQ(r["verdict"], "unverified") << r.dump();
        EXPECT_EQ(r["reason"]["name"], "RECORD_DROPPED") << r.dump();
        EXPECT_EQ(r["reason"]["unproven"], true) << r.dump();
    }
    {
        auto bank = w.serve(kBank, "keywords-again.db");
        json reg = host->ask({{"id", 2}, {"op", "register"}, {"url", page_of(kBank.host)}});
        ASSERT_EQ(reg["registered"], true) << reg.dump();
        EXPECT_EQ(check(*host, page_of(kBank.host, "/login"), ++id)["verdict"], "genuine");
    }

    // At a site where this client holds no record and lost none, the same answers only say
    // why the site declined, or that the client has not registered.
    struct Unregistered {
        std::vector<std::string> switches;
        const char* verdict;
        const char* reason;
    } unregistered[] = {
        {{"--maintenance"}, "declined", "MAINTENANCE"},
        {{"--unsupported"}, "declined", "CLIENT_UNSUPPORTED"},
        {{"--enabled"}, "unregistered", ""},
    };
    for (const auto& c : unregistered) {
        SCOPED_TRACE(c.switches[0]);
        auto shop = w.serve(kShop, "keywords-shop.db", c.switches);
        const json r = check(*host, page_of(kShop.host), ++id);
        EXPECT_EQ(r["verdict"], c.verdict) << r.dump();
        if (*c.reason) {
            EXPECT_EQ(r["reason"]["name"], c.reason) << r.dump();
            EXPECT_FALSE(r["reason"].contains("unproven")) << r.dump();
        }
    }
}

// A server that takes the connection and never answers: the check is answered at its
// deadline. One tab flooding such checks has its waiting ones replaced, holds two workers at
// most, and another tab is checked meanwhile.
TEST_F(BrowserHost, DeadlinesAndChecksQueuedPerTab) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto bank = w.serve(kBank, "tabs-bank.db");
    auto host = w.start_host();
    ASSERT_EQ(
        host->ask({{"id", 0}, {"op", "register"}, {"url", page_of(kBank.host)}})["registered"],
        true);
    int slow = listen_on(kSlow.address, kAuthenticationPort, 128);
    ASSERT_GE(slow, 0);

    constexpr int kFlood = 30;
    for (int id = 1; id <= kFlood; ++id)
        host->send({{"id", id}, {"op", "check"}, {"tab", 1}, {"url", page_of(kSlow.host)}});
    host->send({{"id", 100}, {"op", "check"}, {"tab", 1}, {"url", page_of(kLookalikeHost)}});
    host->send({{"id", 200}, {"op", "check"}, {"tab", 2}, {"url", page_of(kBank.host)}});
    std::map<int, json> replies;
    while (replies.size() < kFlood + 2) {
        auto r = host->receive();
        ASSERT_TRUE(r);
        ASSERT_TRUE(replies.emplace(int((*r)["id"]), *r).second) << "two replies: " << r->dump();
    }
    ::close(slow);
    // The other tab is not held up by the flood: its answer is the proof, not the deadline.
    EXPECT_EQ(replies[200]["verdict"], "genuine") << replies[200].dump();
    int superseded = 0, timed_out = 0;
    for (int id = 1; id <= kFlood; ++id) {
        const json& r = replies[id];
        if (r["error"] == "superseded") {
            ++superseded;
        } else {
            EXPECT_EQ(r["verdict"], "unverified") << r.dump();
            EXPECT_EQ(r["reason"]["name"], "TIMEOUT") << r.dump();
            EXPECT_EQ(r["site"]["id"], kSlow.site_id);
            ++timed_out;
        }
    }
    EXPECT_EQ(timed_out, 2);  // the two that ran
    EXPECT_EQ(superseded, kFlood - 2);
    // The tab's own next page is a warning either way: by its verdict, or by its deadline.
    EXPECT_EQ(replies[100]["verdict"], "unverified") << replies[100].dump();
}

// Fifty checks at once, the first of them for a site whose server takes the connection and
// never answers: the other 49 come back before it, each once.
TEST_F(BrowserHost, FiftyConcurrentChecksWithOneSlowSite) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto bank = w.serve(kBank, "concurrent-bank.db");
    auto host = w.start_host();
    // Done before the slow site is asked, as the even-numbered checks below need the registration
    // to come out genuine.
    ASSERT_EQ(
        host->ask({{"id", 0}, {"op", "register"}, {"url", page_of(kBank.host)}})["registered"],
        true);
    // Nothing ever accepts on this socket. The kernel completes connections into the backlog, so
    // the client gets connected and then waits for an answer.
    int slow = listen_on(kSlow.address, kAuthenticationPort, 128);
    ASSERT_GE(slow, 0);

    host->send({{"id", 1}, {"op", "check"}, {"url", page_of(kSlow.host)}});
    // Replies may come in any order, so the verdicts are kept by id: 25 even ids are genuine and
    // 24 odd ones are not participating.
    std::map<int, std::string> expected;
    for (int id = 2; id <= 50; ++id) {
        const bool genuine = id % 2 == 0;
        const std::string url =
            genuine ? page_of(kBank.host, "/p" + std::to_string(id)) : page_of(kNewsHost);
        host->send({{"id", id}, {"op", "check"}, {"url", url}});
        expected[id] = genuine ? "genuine" : "not-participating";
    }
    std::set<int> seen;
    // Counts 49 replies. With id 1 ruled out, no id seen twice and an unknown id failing the
    // verdict comparison, they must be exactly 2 to 50.
    for (int i = 0; i < 49; ++i) {
        auto r = host->receive();
        ASSERT_TRUE(r);
        const int id = (*r)["id"];
        EXPECT_NE(id, 1) << "the slow site's reply came before the others";
        EXPECT_TRUE(seen.insert(id).second) << "two replies for " << id;
        EXPECT_EQ((*r)["verdict"], expected[id]) << r->dump();
    }
    // The slow server goes: its waiting connection is reset, and its check ends.
    ::close(slow);
    auto last = host->receive();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], 1);
    EXPECT_EQ((*last)["verdict"], "unverified");
}

TEST_F(BrowserHost, BusyBeyondTheRequestsInFlight) {
    BrowserWorld& w = browser_world();
    w.reset();
    auto host = w.start_host();
    // The backlog has room for more than the 80 requests, so the checks hang on a missing answer
    // and not on connecting.
    int slow = listen_on(kSlow.address, kAuthenticationPort, 256);
    ASSERT_GE(slow, 0);
    constexpr int kRequests = 80;
    // Must equal the limit in the host: the number of replies read below is worked out from it,
    // and a wrong value would leave the test waiting or mixing the two groups.
    constexpr int kInFlight = 64;  // the host's bound
    for (int id = 1; id <= kRequests; ++id)
        host->send({{"id", id}, {"op", "check"}, {"url", page_of(kSlow.host)}});
    // What the cache answers is never busy.
    host->send({{"id", 1000}, {"op", "check"}, {"url", page_of(kNewsHost)}});
    // The refused ones and the cache's answer come first: every worker waits on the slow
    // site.
    int busy = 0;
    bool quick_answered = false;
    std::set<int> refused;
    // 80 - 64 + 1 = 17 replies: 16 refusals and the answer for id 1000, which lies outside the
    // range of the slow requests.
    for (int i = 0; i < kRequests - kInFlight + 1; ++i) {
        auto r = host->receive();
        ASSERT_TRUE(r);
        if ((*r)["id"] == 1000) {
            quick_answered = true;
            EXPECT_EQ((*r)["verdict"], "not-participating");
            continue;
        }
        EXPECT_EQ((*r)["error"], "busy") << r->dump();
        refused.insert(int((*r)["id"]));
        ++busy;
    }
    EXPECT_TRUE(quick_answered);
    EXPECT_EQ(busy, kRequests - kInFlight);
    ::close(slow);
    // The remaining 64 replies, released by closing the socket. Together with the 17 above they
    // make 81, one for each request sent, and a refused id must not turn up a second time.
    for (int i = 0; i < kInFlight; ++i) {
        auto r = host->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(refused.count(int((*r)["id"])), 0u);
        EXPECT_EQ((*r)["verdict"], "unverified");
    }
}

}  // namespace
}  // namespace vtapa::test

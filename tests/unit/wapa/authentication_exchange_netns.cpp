// SPDX-License-Identifier: Apache-2.0
// Authentication against a scripted site on 127.0.0.2:7033, inside the test's own network
// namespace: the bytes the client sends, the record it speaks for, and its verdict on
// every kind of answer, including ones no honest server gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "authentication_fixture.h"
#include "wapa/authentication.h"

namespace vtapa {
namespace {

using test::Bytes;
using test::bytes;
using test::header;
using test::join;
using test::Peer;
using test::ScriptedSite;

// The directory record carries this address, and the hosts line added for the suite maps the test
// names to it.
constexpr const char* kSiteAddress = "127.0.0.2";
constexpr std::uint16_t kPort = 7033;
// What message 1 carries in place of a client identifier when no record is used.
constexpr const char* kZeroId = "{00000000-0000-0000-0000-000000000000}";
const std::string kUrl = "http://bank.test/login";
const std::string kOtherSite = "{FFFFFFFF-0000-4000-8000-000000000001}";

using test::client_public_key;
using test::SessionKey;

// 56 bytes counting up from 0xA0 to 0xD7. Messages 2 and 4 are both built from it, so the client
// can read the last reply only with the key it got in the second message.
SessionKey session_key() {
    return test::counting_session_key(0xA0);
}

// Message 2 as an honest site seals it.
Bytes session_reply(std::uint32_t kind = 2, std::uint32_t fourth = 0, std::size_t key_bytes = 56) {
    // The defaults give the valid message; tests change one argument at a time. A key_bytes of 55
    // leaves out the last key byte while header and sealing stay correct.
    const SessionKey k = session_key();
    return test::seal_to(client_public_key(),
                         join(header(1, kind, fourth), std::span(k).first(key_bytes)));
}

// Message 4 with the given payload.
Bytes final_reply(const Bytes& payload) {
    // The header is encrypted together with the payload, so a client with the wrong key cannot
    // even recognise the message.
    const SessionKey k = session_key();
    return test::blowfish_encrypt(k, join(header(1, 4), payload));
}

// The secret (and its zero byte) under the reply key.
Bytes secret_answer(std::string_view secret) {
    // This key comes from the file that reset() installs, not from the session key. In message 4
    // the secret is therefore encrypted twice: under this key first, then with the whole message
    // under the session key.
    const ReplyKey rk = test::test_reply_key();
    Bytes plain = bytes(secret);
    plain.push_back(0);
    return test::blowfish_encrypt(rk, plain);
}

// One status character, a space, then the answer: '1' and "null" give "1 null".
Bytes payload(char status, const Bytes& answer) {
    return join(Bytes{std::uint8_t(status), ' '}, answer);
}

// What the site saw of one exchange.
struct Seen {
    Bytes request;       // message 1, unmasked
    Bytes confirmation;  // message 3, opened with the site key
    // Stays false unless the script got as far as sending the last reply.
    bool closed = false;
};

// An honest site up to message 2, then the given last reply.
std::function<void(Peer&)> honest_site(Seen& seen, Bytes last, Bytes second = session_reply()) {
    // The replies are moved into the closure because it runs later on the site's thread. seen is
    // held by reference, so it must be declared before the ScriptedSite and read only after
    // accepted() has joined that thread.
    return [&seen, last = std::move(last), second = std::move(second)](Peer& p) {
        auto m1 = p.read_frame();
        // Leaving the script closes the connection, which ends the client's wait for a reply.
        if (!m1) return;
        // Message 1 is only masked, while message 3 is sealed to the site key.
        seen.request = test::unmasked(*m1);
        p.send_frame(second);
        auto m3 = p.read_frame();
        if (!m3) return;
        // If message 3 does not open, confirmation stays empty and the comparison in the test
        // fails.
        if (auto opened = test::open_with(*test::site_key().key, *m3)) seen.confirmation = *opened;
        p.send_frame(last);
        seen.closed = p.client_closes();
    };
}

// The identifier starts at offset 64, right after the header, and ends at the first space. A
// shorter request gives an empty string instead of reading past its end.
std::string client_id_sent(const Seen& seen) {
    std::string text(seen.request.begin() + std::min<std::size_t>(64, seen.request.size()),
                     seen.request.end());
    return text.substr(0, text.find(' '));
}

class AuthenticationExchange : public ::testing::Test {
  protected:
    // Once for the whole suite, as each call appends a line to the hosts file. Outside the test
    // namespace it does nothing.
    static void SetUpTestSuite() {
        test::add_test_hosts("127.0.0.2 bank.test www.bank.test alias.test");
    }
    void SetUp() override {
        // The skip returns from SetUp() as well, so nothing is installed, and the test body does
        // not run.
        if (!test::in_network_namespace()) GTEST_SKIP() << "needs tests/netns.sh";
        reset();
    }
    // The identity with one record for the site, the reply key file and the directory.
    void reset(const std::string& key_text = test::site_key().key_text) {
        // Goes first because it overwrites the site list; a record added earlier would be lost.
        // Tables call reset() before a case to undo what the previous one did to the list.
        test::install_identity(user_);
        test::write_all(user_.data_file("sudatprk.ktd"), test::reply_key_file());
        test::write_directory(
            user_,
            test::directory_record(test::kSiteId, key_text, kSiteAddress,
                                   "3 bank.test www.bank.test alias.test", "Bank"),
            true);
        // The list written above already has one record, so the tests start with two.
        add_record(test::kSiteId, "http://bank.test/", "{CLIENT-BANK}", "s3cret");
    }
    void add_record(const std::string& site, const std::string& url, const std::string& client,
                    const std::string& secret) {
        // On failure this returns from add_record() only; the calling test goes on.
        ASSERT_EQ(add_site_record(user_.data_folder(), {site, url, client, secret},
                                  *test::client_identity().key),
                  AddRecordResult::kOk);
    }
    void clear_records() {
        // Puts back the list as key generation wrote it. That list is not empty, but its record
        // matches none of the test URLs.
        test::write_all(user_.data_file("vt_local.ktd"), test::client_identity().site_list);
    }
    std::size_t records() { return test::site_list().size(); }

    int authenticate(const std::string& url = kUrl) {
        return ktapa_authenticate(url.c_str(), out1_, out2_);
    }

    test::IsolatedUser user_;
    // Sized for the longest directory texts, and not cleared between calls of authenticate().
    char out1_[1024] = {};
    char out2_[4096] = {};
};

TEST_F(AuthenticationExchange, MessagesCarryTheRecordTheUrlAndTheEchoedSessionKey) {
    Seen seen;
    ScriptedSite site(kSiteAddress, kPort,
                      honest_site(seen, final_reply(payload('1', secret_answer("s3cret")))));
    EXPECT_EQ(authenticate(), 1);
    // Also joins the site's thread, after which seen can be read without a race.
    ASSERT_TRUE(site.accepted());
    EXPECT_EQ(std::string(out1_), test::kSiteId);
    EXPECT_EQ(std::string(out2_), "Bank");

    // Compared as hex so that a failure prints readable bytes. Message 1 ends in a zero byte after
    // the URL; message 3 below ends with the URL itself.
    EXPECT_EQ(test::to_hex(seen.request),
              test::to_hex(join(join(header(1, 1), "{CLIENT-BANK} " + kUrl), Bytes{0})));
    const SessionKey k = session_key();
    EXPECT_EQ(test::to_hex(seen.confirmation),
              test::to_hex(join(join(header(1, 3), k), " " + kUrl)));
    EXPECT_TRUE(seen.closed) << "the client shuts its side after the last reply";
}

TEST_F(AuthenticationExchange, VerdictFromTheLastReply) {
    // In these cases 1 means confirmed, 0 refused, 2 not registered, 3 a wrong secret and -1 an
    // error with its code. "null" and "badpassword" travel without the reply key's encryption and
    // decide the result whatever the status. The secret is compared up to its zero byte, so
    // "s3cret", a zero and "junk" still match.
    struct Case {
        const char* what;
        Bytes last;  // message 4 as sent
        int result;
        unsigned code;
        bool record_kept = true;
    } cases[] = {
        {"the secret", final_reply(payload('1', secret_answer("s3cret"))), 1, 0},
        {"the secret, then more after its zero byte",
         final_reply(payload('1', secret_answer(std::string("s3cret\0junk", 11)))), 1, 0},
        {"status 0 with the secret", final_reply(payload('0', secret_answer("s3cret"))), 0, 0},
        {"a status that is no digit", final_reply(payload('x', secret_answer("s3cret"))), 0, 0},
        {"null", final_reply(payload('1', bytes("null"))), 2, 0},
        {"null whatever the status", final_reply(payload('7', bytes("null"))), 2, 0},
        {"badpassword", final_reply(payload('1', bytes("badpassword"))), 3, 0},
        {"another secret", final_reply(payload('1', secret_answer("s3cres"))), 3, 0},
        {"an empty secret: the stale record goes", final_reply(payload('1', secret_answer(""))), 2,
         0, false},
        {"a secret that does not decrypt", final_reply(payload('1', bytes("12345"))), -1,
         0xC0020202},
        {"a payload of three bytes", final_reply(bytes("1 x")), -1, 0xC0020200},
        {"a reply that does not decrypt", bytes("0123456789ab"), -1, 0xC0020200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Counted after reset(), since an earlier case may have removed a record.
        const std::size_t before = records();
        Seen seen;
        ScriptedSite site(kSiteAddress, kPort, honest_site(seen, c.last));
        // Zero beforehand, so an expected code of 0 means that the call set none.
        SetLastError(0);
        EXPECT_EQ(authenticate(), c.result);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_TRUE(site.accepted());
        // Only the empty secret may cost a record; errors and wrong secrets must leave the list
        // alone.
        EXPECT_EQ(records(), c.record_kept ? before : before - 1);
    }
}

TEST_F(AuthenticationExchange, FirstReplyKeywordsNoticesAndSessionKeys) {
    // Reaches the client only in the case where it accepts the session key and goes on to message
    // 3.
    const Bytes good_last = final_reply(payload('1', secret_answer("s3cret")));
    const Bytes notice = test::maintenance_notice();
    // The notice's keyword alone: no header, no zero byte.
    const Bytes notice_text(notice.begin() + kHeaderSize, notice.end() - 1);
    struct Case {
        const char* what;
        Bytes reply;
        // When false the bytes go out without the length prefix, and the client must recognise the
        // keyword all the same.
        bool framed;
        int result;
        unsigned code;
        bool record_kept = true;
    } cases[] = {
        {"client unsupported", test::keyword(Keyword::kClientUnsupported), true, 0, 0},
        {"no record", test::keyword(Keyword::kNoRecord), true, 0, 0},
        {"no record, not framed", test::keyword(Keyword::kNoRecord), false, 0, 0},
        {"enabled: the stale record goes", test::keyword(Keyword::kEnabled), true, 2, 0, false},
        {"maintenance notice", notice, true, 0, 0},
        {"maintenance notice with fourth field 5", test::maintenance_notice(5), true, 0, 0},
        {"maintenance text without its header", notice_text, true, -1, 0xC00201FA},
        {"session key with fourth field 5", session_reply(2, 5), true, 1, 0},
        {"session key under kind 3", session_reply(3), true, -1, 0xC00201FA},
        {"session key one byte short", session_reply(2, 0, 55), true, -1, 0xC00201FA},
        {"bytes that are no envelope", Bytes(100, 0x42), true, -1, 0xC00201FA},
        {"a frame without a body", Bytes{}, true, -1, 0xC00201FA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const std::size_t before = records();
        Seen seen;
        ScriptedSite site(kSiteAddress, kPort, [&](Peer& p) {
            if (!p.read_frame()) return;
            if (c.framed)
                p.send_frame(c.reply);
            else
                p.send_raw(c.reply);
            // A client that has made up its mind on the first reply closes, so read_frame()
            // returns nothing and the script ends.
            if (auto m3 = p.read_frame()) p.send_frame(good_last);
        });
        SetLastError(0);
        EXPECT_EQ(authenticate(), c.result);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_TRUE(site.accepted());
        EXPECT_EQ(records(), c.record_kept ? before : before - 1);
    }
}

TEST_F(AuthenticationExchange, EnabledKeepsAnIdentifierThatIsNotUnique) {
    // Now two records carry the same site identifier, under different client identifiers.
    add_record(test::kSiteId, "http://www.bank.test/", "{CLIENT-WWW}", "other");
    ScriptedSite site(kSiteAddress, kPort, [](Peer& p) {
        if (p.read_frame()) p.send_frame(test::keyword(Keyword::kEnabled));
    });
    // With a single record the same keyword gives 2 and removes it. Here the result is 0, and all
    // three records stay: the generated one and the two for the site.
    EXPECT_EQ(authenticate(), 0);
    EXPECT_EQ(records(), 3u);
}

TEST_F(AuthenticationExchange, TheRecordSpokenFor) {
    struct Case {
        const char* what;
        std::vector<std::array<std::string, 3>> records;  // site, URL, client identifier
        std::string url;
        std::string client_id;
        int result;
    } cases[] = {
        {"the record whose host is in the URL",
         {{kOtherSite, "http://other.test/", "{C-OTHER}"},
          {test::kSiteId, "http://bank.test/app", "{C-BANK}"}},
         kUrl,
         "{C-BANK}",
         3},
        {"of two hosts in the URL, the earlier record",
         {{test::kSiteId, "http://bank.test/", "{C-BANK}"},
          {test::kSiteId, "http://www.bank.test/", "{C-WWW}"}},
         "http://www.bank.test/x",
         "{C-BANK}",
         3},
        {"a host anywhere in the URL counts",
         {{kOtherSite, "http://other.test/", "{C-OTHER}"},
          {test::kSiteId, "http://bank.test/", "{C-BANK}"}},
         "http://bank.test/?from=other.test",
         "{C-OTHER}",
         3},
        {"else the record of the directory's site",
         {{kOtherSite, "http://other.test/", "{C-OTHER}"},
          {test::kSiteId, "http://elsewhere.test/", "{C-ID}"}},
         "http://alias.test/",
         "{C-ID}",
         3},
        {"a record without a host is no match for every URL",
         {{kOtherSite, "http:///x", "{C-NOHOST}"},
          {test::kSiteId, "http://bank.test/", "{C-BANK}"}},
         kUrl,
         "{C-BANK}",
         3},
        {"no record: the zero identifier, and not registered",
         {{kOtherSite, "http://other.test/", "{C-OTHER}"}},
         kUrl,
         kZeroId,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // reset() has just added the bank record, which would match before the records of the
        // case.
        clear_records();
        // A secret the site never sends, so the result tells the paths apart as well: 3 when a
        // record was used, 2 when there was none.
        for (const auto& r : c.records) add_record(r[0], r[1], r[2], "not-the-secret");
        Seen seen;
        ScriptedSite site(kSiteAddress, kPort,
                          honest_site(seen, final_reply(payload('1', secret_answer("s3cret")))));
        EXPECT_EQ(authenticate(c.url), c.result);
        EXPECT_TRUE(site.accepted());
        EXPECT_EQ(client_id_sent(seen), c.client_id);
    }
}

// No site is started, so the connection fails. The code then depends on the list: a record whose
// URL is the beginning of the requested one gives 0xC00201F7, anything else 0xC0020203.
TEST_F(AuthenticationExchange, NoListener) {
    struct Case {
        const char* what;
        std::string record_url;  // empty: no record for the site
        unsigned code;
    } cases[] = {
        {"registered under a URL that begins the URL", "http://bank.test/", 0xC00201F7},
        {"registered under another URL of the site", "http://www.bank.test/", 0xC0020203},
        {"not registered", "", 0xC0020203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        clear_records();
        // For the last case the list stays without a record for the site.
        if (!c.record_url.empty()) add_record(test::kSiteId, c.record_url, "{C}", "s");
        SetLastError(0);
        EXPECT_EQ(authenticate(), -1);
        EXPECT_EQ(GetLastError(), c.code);
    }
}

// The script's return closes the connection: with answered 0 after reading message 1, with 1 right
// after sending message 2. The two codes tell at which wait the client was cut off.
TEST_F(AuthenticationExchange, EarlyCloses) {
    struct Case {
        const char* what;
        int answered;  // messages the site answers before it closes
        unsigned code;
    } cases[] = {
        {"on message 1", 0, 0xC00201F9},
        {"after message 2", 1, 0xC00201FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSite site(kSiteAddress, kPort, [&](Peer& p) {
            if (p.read_frame() && c.answered > 0) p.send_frame(session_reply());
        });
        SetLastError(0);
        EXPECT_EQ(authenticate(), -1);
        EXPECT_EQ(GetLastError(), c.code);
    }
}

// Both cases get a valid message 2 and then fail to build message 3. The long URL has 617
// characters; with 64 header bytes, 56 key bytes and a space that makes 738, which needs four
// sealed blocks, or 1024 bytes, more than the 1000 allowed.
TEST_F(AuthenticationExchange, NoConfirmationWithoutAServerKeyOrForAnOverlongUrl) {
    struct Case {
        const char* what;
        std::string key_text;
        std::string url;
        std::string client_id;
    } cases[] = {
        // Without a server key no record is used either.
        {"key text that decodes to nothing", "@@@@", kUrl, kZeroId},
        {"a URL that does not fit into 1000 sealed bytes", test::site_key().key_text,
         "http://bank.test/" + std::string(600, 'a'), "{CLIENT-BANK}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset(c.key_text);
        Seen seen;
        // The empty last reply is not sent, because the script waits for a message 3 that does not
        // come.
        ScriptedSite site(kSiteAddress, kPort, honest_site(seen, Bytes{}));
        SetLastError(0);
        EXPECT_EQ(authenticate(c.url), -1);
        EXPECT_EQ(GetLastError(), 0xC00201FDu);
        EXPECT_TRUE(site.accepted());
        // Message 1 has gone out in both cases, and shows whether a record was used.
        EXPECT_EQ(client_id_sent(seen), c.client_id);
    }
}

TEST_F(AuthenticationExchange, ASiteInNoDirectoryIsNotAskedAtAll) {
    Seen seen;
    ScriptedSite site(kSiteAddress, kPort, honest_site(seen, Bytes{}));
    EXPECT_EQ(authenticate("http://unlisted.test/"), 0);
    // Asking also wakes the site's thread through its pipe, so the test need not sit out the 20
    // seconds it would wait for a connection.
    EXPECT_FALSE(site.accepted());
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Registration against a scripted site on 127.0.0.2:7034, inside the test's own network
// namespace: the bytes the client sends, the record it keeps, and what each kind of answer
// and each damaged site list gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scripted_site.h"
#include "wapa/registration.h"

namespace vtapa {
namespace {

using test::Bytes;
using test::bytes;
using test::header;
using test::join;
using test::Peer;
using test::ScriptedSite;

constexpr const char* kSiteAddress = "127.0.0.2";
constexpr std::uint16_t kPort = 7034;
const std::string kUrl = "http://bank.test/";
const std::string kClientId = "{C0FFEE00-1111-4222-8333-444455556666}";

using test::client_public_key;
using test::SessionKey;

// The replies and the scripts each build the key here for themselves, so both ends of an exchange
// agree on it without passing it around.
SessionKey session_key() {
    return test::counting_session_key(0x30);
}

// Message 2: header, identifier, separator, the first key_bytes of the session key.
Bytes identifier_reply(std::uint32_t kind = 2, std::uint32_t fourth = 0,
                       const std::string& id = kClientId, std::size_t key_bytes = 56) {
    // With the default key_bytes the plain text is 64 + 38 + 1 + 56 = 159 bytes: header,
    // identifier, blank, key. A smaller key_bytes cuts the reply short inside the key; it must not
    // exceed the size of SessionKey, since first() does not check it.
    const SessionKey k = session_key();
    Bytes plain = join(join(header(2, kind, fourth), id), " ");
    return test::seal_to(client_public_key(), join(plain, std::span(k).first(key_bytes)));
}

Bytes final_reply(std::span<const std::uint8_t> key, std::uint32_t kind, std::uint32_t fourth,
                  std::string_view text) {
    return test::blowfish_encrypt(key, join(header(2, kind, fourth), text));
}
// The usual last reply, under the full session key. The overload above takes exactly four
// arguments and this one at most three, so a call such as final_reply(7) can only mean a kind.
Bytes final_reply(std::uint32_t kind = 6, std::uint32_t fourth = 0,
                  std::string_view text = "SUCCESS") {
    const SessionKey k = session_key();
    return final_reply(k, kind, fourth, text);
}

// What the site saw of one exchange.
struct Seen {
    // A field stays empty when the exchange ends before the script reaches it.
    Bytes request;     // message 1, unmasked
    Bytes submission;  // message 3, decrypted
    std::string secret;
};

// The secret out of message 3 as the site reads it: Base64, opened with the site's key,
// decrypted with the reply key.
std::string secret_of(const Bytes& submission) {
    // The header takes the first 64 bytes, so submission must be at least that long.
    std::string text(submission.begin() + 64, submission.end());
    // The identifier holds no blank, so the first one ends it. Without a blank, npos + 1 wraps to
    // 0 and the whole text is taken as Base64.
    const std::string encoded = text.substr(text.find(' ') + 1);
    // Room for the padded length, then cut to what was decoded: an envelope of 256 bytes is 344
    // characters of Base64, which gives 258 bytes here and 256 after the resize.
    Bytes sealed(encoded.size() / 4 * 3);
    sealed.resize(base64_decode(encoded, sealed));
    auto opened = test::open_with(*test::site_key().key, sealed);
    // The failure texts stand in for the secret so that a failed comparison shows which step
    // broke. Neither is 33 characters long, so neither passes for a secret with its zero byte.
    if (!opened) return "(does not open)";
    const ReplyKey rk = test::test_reply_key();
    auto plain = test::blowfish_decrypt(rk, *opened);
    if (!plain) return "(does not decrypt)";
    return std::string(plain->begin(), plain->end());
}

std::function<void(Peer&)> site_script(Seen& seen, Bytes second, std::optional<Bytes> last,
                                       std::span<const std::uint8_t> key) {
    // The script outlives this call, so the replies and the key are held by value; a span would
    // point at the caller's local key. Seen is held by reference and must be declared before the
    // site that runs the script.
    return [&seen, second = std::move(second), last = std::move(last),
            key = Bytes(key.begin(), key.end())](Peer& p) {
        auto m1 = p.read_frame();
        if (!m1) return;
        seen.request = test::unmasked(*m1);
        p.send_frame(second);
        auto m3 = p.read_frame();
        if (!m3) return;
        // If message 3 does not decrypt, seen keeps its empty fields and the script still answers.
        if (auto plain = test::blowfish_decrypt(key, *m3)) {
            seen.submission = *plain;
            seen.secret = secret_of(*plain);
        }
        // Sent after seen is filled, so a registration that has succeeded on this reply leaves
        // seen complete. With nullopt the script ends here and the client gets no last reply.
        if (last) p.send_frame(*last);
    };
}
std::function<void(Peer&)> site_script(Seen& seen, Bytes second = identifier_reply(),
                                       std::optional<Bytes> last = final_reply()) {
    const SessionKey k = session_key();
    return site_script(seen, std::move(second), std::move(last), k);
}

class RegistrationExchange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::add_test_hosts("127.0.0.2 bank.test"); }
    void SetUp() override {
        if (!test::in_network_namespace()) GTEST_SKIP() << "needs tests/netns.sh";
        reset();
    }
    // Puts back every file a registration depends on. The site list then holds one record, which
    // is why the tests expect a size of 1 after a refusal and 2 after a success.
    void reset() {
        test::install_identity(user_);
        test::write_all(user_.data_file("sudatprk.ktd"), test::reply_key_file());
        test::write_directory(
            user_, test::directory_record(test::kSiteId, test::site_key().key_text, kSiteAddress,
                                          "1 bank.test"));
    }
    int register_at(const std::string& url = kUrl) {
        return ktapa_register(url.c_str(), out1_, out2_);
    }

    test::IsolatedUser user_;
    // ktapa_register is given no lengths for these buffers, so they have to be large enough for
    // whatever it writes. The first receives the site's identifier.
    char out1_[1024] = {};
    char out2_[4096] = {};
};

TEST_F(RegistrationExchange, MessagesAndTheRecordKept) {
    Seen seen;
    ScriptedSite site(kSiteAddress, kPort, site_script(seen));
    ASSERT_EQ(register_at(), 0);
    ASSERT_TRUE(site.accepted());
    EXPECT_EQ(std::string(out1_), test::kSiteId);

    EXPECT_EQ(test::to_hex(seen.request),
              test::to_hex(join(header(2, 1), test::client_identity().pub)));
    // The identifier, one blank and the Base64 text; the zero byte after it is not sent.
    const std::string text(seen.submission.begin() + 64, seen.submission.end());
    EXPECT_EQ(test::to_hex(Bytes(seen.submission.begin(), seen.submission.begin() + 64)),
              test::to_hex(header(2, 5)));
    EXPECT_EQ(text.substr(0, kClientId.size() + 1), kClientId + " ");
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // 32 printable characters and the zero byte, under the reply key, sealed to the site.
    ASSERT_EQ(seen.secret.size(), 33u);
    EXPECT_EQ(seen.secret[32], '\0');
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(seen.secret[i] >= 32 && seen.secret[i] <= 126);

    // The new record goes behind the one already there, and its secret is kept without the zero
    // byte that was sent with it.
    const SiteList list = test::site_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].site_id, test::kSiteId);
    EXPECT_EQ(list[1].url, kUrl);
    EXPECT_EQ(list[1].client_id, kClientId);
    EXPECT_EQ(list[1].secret, seen.secret.substr(0, 32));
}

TEST_F(RegistrationExchange, AnswersThatAreRefused) {
    const SessionKey k = session_key();
    // The code tells how far the exchange got: 0xC0020262 for message 2, 0xC0020269 for a missing
    // last reply, 0xC002026A for one with a wrong header or no decryption, 0xC002026B for a text
    // other than SUCCESS. The rows that spoil message 2 keep a good last reply, so nothing later
    // can cause the refusal. The reply of 119 bytes is 64 + 38 + 1 + 16, and 12 bytes are not a
    // whole number of 8-byte Blowfish blocks.
    struct Case {
        const char* what;
        Bytes second;
        std::optional<Bytes> last;
        unsigned code;
    } cases[] = {
        {"identifier under kind 3", identifier_reply(3), final_reply(), 0xC0020262},
        {"identifier with fourth field 5", identifier_reply(2, 5), final_reply(), 0xC0020262},
        {"a reply of 119 bytes", identifier_reply(2, 0, kClientId, 16), final_reply(), 0xC0020262},
        {"bytes that are no envelope", Bytes(256, 0x42), final_reply(), 0xC0020262},
        {"an identifier that breaks the line",
         identifier_reply(2, 0, "{C0FFEE00-1111-4222-8333\n44455556666}"), final_reply(),
         0xC0020262},
        {"no last reply", identifier_reply(), std::nullopt, 0xC0020269},
        {"SUCCESS under kind 7", identifier_reply(), final_reply(7), 0xC002026A},
        {"SUCCESS with fourth field 5", identifier_reply(), final_reply(6, 5), 0xC002026A},
        {"a last reply that does not decrypt", identifier_reply(), Bytes(12, 1), 0xC002026A},
        {"FAILURE", identifier_reply(), final_reply(6, 0, "FAILURE"), 0xC002026B},
        {"SUCC", identifier_reply(), final_reply(6, 0, "SUCC"), 0xC002026B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        ScriptedSite site(kSiteAddress, kPort, site_script(seen, c.second, c.last, k));
        // Neighbouring rows expect the same code, so one left over from the row before would hide
        // a call that sets none.
        SetLastError(0);
        EXPECT_EQ(register_at(), -1);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_TRUE(site.accepted());
        EXPECT_EQ(test::site_list().size(), 1u) << "nothing is kept";
    }
}

// A reply that ends inside the session key leaves zeros for the rest of it, and a site that
// pads its key the same way still registers the client.
TEST_F(RegistrationExchange, AShortReplyLeavesZerosInTheSessionKey) {
    // Seventeen key bytes make message 2 120 bytes long, one more than the length refused above.
    // The last reply is encrypted under the padded key, so the client can read SUCCESS only if its
    // own key ends in the same zeros.
    SessionKey padded = session_key();
    std::fill(padded.begin() + 17, padded.end(), 0);
    Seen seen;
    ScriptedSite site(kSiteAddress, kPort,
                      site_script(seen, identifier_reply(2, 0, kClientId, 17),
                                  final_reply(padded, 6, 0, "SUCCESS"), padded));
    EXPECT_EQ(register_at(), 0);
    EXPECT_EQ(test::site_list().size(), 2u);
}

TEST_F(RegistrationExchange, EarlyClosesAndNoListener) {
    // This call has to come before the site is constructed, while nothing listens on the port.
    SetLastError(0);
    EXPECT_EQ(register_at(), -1);
    EXPECT_EQ(GetLastError(), 0xC002025Fu);

    // The site takes message 1 and closes without a reply, which gives a different code from a
    // failed connection.
    ScriptedSite site(kSiteAddress, kPort, [](Peer& p) { p.read_frame(); });
    SetLastError(0);
    EXPECT_EQ(register_at(), -1);
    EXPECT_EQ(GetLastError(), 0xC0020261u);
}

TEST_F(RegistrationExchange, SiteListThatCannotTakeTheRecord) {
    const std::string list = user_.data_file("vt_local.ktd");
    struct Case {
        const char* what;
        std::function<void()> damage;
        unsigned code;
    } cases[] = {
        {"no site list", [&] { std::remove(list.c_str()); }, 0xC002026D},
        {"an empty site list", [&] { test::write_all(list, {}); }, 0xC0020270},
        {"a site list sealed to another key", [&] { test::write_all(list, Bytes(256, 7)); },
         0xC0020271},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the damage of the row before, so that each row starts from a good list and spoils
        // it in one way.
        reset();
        c.damage();
        const Bytes before = test::read_all(list);
        Seen seen;
        ScriptedSite site(kSiteAddress, kPort, site_script(seen));
        SetLastError(0);
        EXPECT_EQ(register_at(), -1);
        EXPECT_EQ(GetLastError(), c.code);
        // The connection was made even though the list cannot take the record, so the failure does
        // not come from reaching the site.
        EXPECT_TRUE(site.accepted());
        EXPECT_EQ(test::read_all(list), before);
        // Looks at the file itself, because equal contents alone need not tell a missing list from
        // an empty one. Only the first row expects it to be absent.
        EXPECT_EQ(test::file_exists(list), c.code != 0xC002026D) << "never created here";
    }
}

}  // namespace
}  // namespace vtapa

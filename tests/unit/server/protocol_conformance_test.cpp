// SPDX-License-Identifier: Apache-2.0
// Our site server's answers read by a client written from the message tables alone
// (../wapa/literal_peer.h): every client message is written out byte by byte in a case file
// of tests/data/server/, in the forms a client may send, and every reply is taken apart by
// the rules a client reads it with — including a client that finds every body at offset 8
// of a frame.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../wapa/literal_peer.h"
#include "base/file_layer.h"
#include "protocol/reply_key.h"
#include "server/site_exchange.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "test_support.h"

namespace vtapa {
namespace {

using namespace literal;
using Action = ExchangeReply::Action;
using test::CaseFile;
using test::Given;

const std::string kUrl = "https://www.literal-bank.test/login";
const std::string kSecret = "k3Y ~|}{x!0aZ9\"#$%&'()*+,-./:;<=";

struct Keys {
    Pkey site;    // the site's key pair
    Pkey client;  // the client's key pair; its public half goes out as the blob
    Bytes blob;
    Bytes sudatprk;
};
Keys* keys = nullptr;

// The fields a client checks in a reply header: magic, service, kind, a fourth field of at
// most 4; the rest of the 64 bytes is zero.
void expect_header(const Bytes& body, std::uint32_t service, std::uint32_t kind) {
    ASSERT_GE(body.size(), 64u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), header_magic());
    EXPECT_EQ(read_le32(&body[4]), service);
    EXPECT_EQ(read_le32(&body[8]), kind);
    EXPECT_LE(read_le32(&body[16]), 4u);
    EXPECT_TRUE(std::all_of(body.begin() + 20, body.begin() + 64, [](auto c) { return c == 0; }));
}

// The server decrypts and unmasks a message in place, so it gets a copy.
ExchangeReply answer(SiteExchange& ex, Bytes body) {
    return ex.on_message(body);
}

class LiteralClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys = new Keys;
        keys->site.reset(generate_site_key().release());
        keys->client.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(keys->site && keys->client);
        keys->blob = public_der(keys->client.get());
        keys->sudatprk.resize(777);
        RAND_bytes(keys->sudatprk.data(), int(keys->sudatprk.size()));
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    void SetUp() override {
        std::string error;
        const StoreKey key{3};
        store_ = open_site_store(dir_.file("store.db"), &key, {}, error);
        ASSERT_TRUE(store_) << error;
    }

    std::unique_ptr<SiteContext> context(const SiteSwitches& switches = {}) {
        auto c = std::make_unique<SiteContext>();
        EXPECT_TRUE(make_site_context(*c, rsa_key_from_pkey(keys->site.get()),
                                      reply_key(keys->sudatprk), default_message_mask(), switches,
                                      store_.get()));
        return c;
    }
    static Bytes mask(const Bytes& body) { return masked(body, default_message_mask()); }
    static Bytes reply_key_bytes() { return reply_key_of(keys->sudatprk); }

    static const CaseFile& forms() {
        static const CaseFile f = CaseFile::load("server/client_forms.case");
        return f;
    }

    // A registration as the client speaks it in form (server/client_forms.case); the
    // identifier issued, checked against the layout of message 2 on the way.
    std::string register_client(const SiteContext& c, const CaseFile::Case& form) {
        SiteExchange ex(c, SiteService::kRegistration);
        ExchangeReply r2 =
            answer(ex, mask(forms().bytes(form, "registration_1", {{"blob", keys->blob}})));
        EXPECT_EQ(r2.action, Action::kSendAndWait) << ex.outcome();
        auto opened = oaep_open(keys->client.get(), r2.body);
        if (!opened) {
            ADD_FAILURE() << "message 2 does not open with the client's key";
            return {};
        }
        // Header, the identifier at 64..101, a separator, the session key at 103..158.
        EXPECT_GE(opened->size(), 159u);
        expect_header(*opened, 2, 2);
        if (opened->size() < 159) return {};
        const std::string id(opened->begin() + 64, opened->begin() + 102);
        EXPECT_EQ(id.front(), '{');
        EXPECT_EQ(id.back(), '}');
        EXPECT_EQ(id.find_first_of(std::string("\0\r\n ", 4)), std::string::npos) << id;
        const Bytes session(opened->begin() + 103, opened->begin() + 159);

        const Bytes sealed_secret =
            oaep_seal(keys->site.get(), Blowfish(reply_key_bytes()).seal(b(kSecret) + Bytes{0}));
        const Given given = {{"id", b(id)}, {"text", b(base64(sealed_secret))}};
        ExchangeReply r4 =
            answer(ex, Blowfish(session).seal(forms().bytes(form, "registration_3", given)));
        EXPECT_EQ(r4.action, Action::kSendAndEnd) << ex.outcome();
        auto last = Blowfish(session).open(r4.body);
        if (!last) {
            ADD_FAILURE() << "the last reply does not decrypt with the session key";
            return {};
        }
        expect_header(*last, 2, 6);
        const Bytes success = forms().bytes("success");
        EXPECT_GE(last->size(), 64 + success.size());
        EXPECT_EQ(
            Bytes(last->begin() + 64,
                  last->begin() + std::min<long>(long(64 + success.size()), long(last->size()))),
            success);
        return id;
    }

    // An authentication as the client speaks it in form; the plain last reply.
    std::optional<Bytes> authenticate(const SiteContext& c, const std::string& id,
                                      const CaseFile::Case& form) {
        SiteExchange ex(c, SiteService::kAuthentication);
        Given given = {{"id", b(id)}, {"url", b(kUrl)}};
        ExchangeReply r2 = answer(ex, mask(forms().bytes(form, "authentication_1", given)));
        EXPECT_EQ(r2.action, Action::kSendAndWait) << ex.outcome();
        auto opened = oaep_open(keys->client.get(), r2.body);
        if (!opened) {
            ADD_FAILURE() << "message 2 does not open with the client's key";
            return std::nullopt;
        }
        EXPECT_GE(opened->size(), 120u);
        expect_header(*opened, 1, 2);
        if (opened->size() < 120) return std::nullopt;
        given["session"] = Bytes(opened->begin() + 64, opened->begin() + 120);
        ExchangeReply r4 =
            answer(ex, oaep_seal(keys->site.get(), forms().bytes(form, "authentication_3", given)));
        EXPECT_EQ(r4.action, Action::kSendAndEnd) << ex.outcome();
        auto last = Blowfish(given["session"]).open(r4.body);
        EXPECT_TRUE(last) << "the last reply does not decrypt with the session key";
        if (last) {
            EXPECT_GE(last->size(), 68u);
        }
        return last;
    }

    // The secret in a last reply's payload, as the client reads it: from offset 2 under the
    // reply key, up to its first zero byte.
    static std::optional<std::string> secret_in(const Bytes& last) {
        if (last.size() < 68) return std::nullopt;
        auto plain = Blowfish(reply_key_bytes()).open(Bytes(last.begin() + 66, last.end()));
        if (!plain) return std::nullopt;
        std::string s(plain->begin(), plain->end());
        return s.substr(0, s.find('\0'));
    }

    test::TempDir dir_;
    std::unique_ptr<SiteStore> store_;
};

// The forms a client may send: third field 4 or 0 (nobody checks it), the zero byte after the
// Base64 text counted or not, a confirmation with a zero byte after the URL.
TEST_F(LiteralClient, RegistersAndHandsTheSecretBackToEveryFormOfClient) {
    auto c = context();
    ASSERT_EQ(forms().cases().size(), 4u);
    for (const CaseFile::Case& form : forms().cases()) {
        SCOPED_TRACE(form.what);
        const std::string id = register_client(*c, form);
        ASSERT_FALSE(id.empty());
        auto last = authenticate(*c, id, form);
        ASSERT_TRUE(last);
        expect_header(*last, 1, 4);
        EXPECT_EQ((*last)[64], '1');
        EXPECT_EQ(secret_in(*last), kSecret);
    }
}

// The answers a client reads without a session: keywords bare (no header), the notice with
// its header and zero byte; and the payloads of the last reply at offset 2.
TEST_F(LiteralClient, KeywordsNoticeAndPayloads) {
    const CaseFile::Case& honest = forms().cases().front();
    auto plain = context();
    const std::string id = register_client(*plain, honest);
    ASSERT_FALSE(id.empty());

    const CaseFile f = CaseFile::load("server/first_replies.case");
    const Given given = {{"url", b(kUrl)}};
    SiteSwitches sw;
    const struct {
        const char* what;
        SiteSwitches::First first;
    } firsts[] = {
        {"unsupported", SiteSwitches::First::kUnsupported},
        {"enabled", SiteSwitches::First::kEnabled},
        {"no-record", SiteSwitches::First::kNoRecord},
        {"maintenance", SiteSwitches::First::kMaintenance},
    };
    for (const auto& first : firsts) {
        SCOPED_TRACE(first.what);
        sw.first = first.first;
        auto c = context(sw);
        SiteExchange ex(*c, SiteService::kAuthentication);
        ExchangeReply r = answer(
            ex, mask(forms().bytes(honest, "authentication_1", {{"id", b(id)}, {"url", b(kUrl)}})));
        EXPECT_EQ(r.action, Action::kSendAndEnd);
        EXPECT_EQ(r.body, f.bytes(f.get(first.what), "reply_2"));
    }
    {
        SCOPED_TRACE("unknown client");
        SiteExchange ex(*plain, SiteService::kAuthentication);
        ExchangeReply r = answer(ex, mask(f.bytes("unknown_request", given)));
        EXPECT_EQ(r.body, f.bytes("enabled"));
    }
    {
        SCOPED_TRACE("client without a record");
        SiteExchange ex(*plain, SiteService::kAuthentication);
        ExchangeReply r = answer(ex, mask(f.bytes("without_record_request", given)));
        EXPECT_EQ(r.body, f.bytes("enabled"));
    }

    sw = {};
    const struct {
        const char* what;
        SiteSwitches::Payload payload;
        char status;
        std::string after_separator;  // empty: the secret under the reply key
    } payloads[] = {
        {"null", SiteSwitches::Payload::kNull, '1', "null"},
        {"badpassword", SiteSwitches::Payload::kBadPassword, '1', "badpassword"},
        {"status 0", SiteSwitches::Payload::kSecret, '0', ""},
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.what);
        sw.payload = p.payload;
        sw.status = p.status;
        auto c = context(sw);
        auto last = authenticate(*c, id, honest);
        ASSERT_TRUE(last);
        ASSERT_GE(last->size(), 68u);
        EXPECT_EQ((*last)[64], std::uint8_t(p.status));
        if (p.after_separator.empty())
            EXPECT_EQ(secret_in(*last), kSecret);
        else
            EXPECT_EQ(std::string(last->begin() + 66, last->end()), p.after_separator);
    }
}

}  // namespace
}  // namespace vtapa

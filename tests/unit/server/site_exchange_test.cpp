// SPDX-License-Identifier: Apache-2.0
// The two exchanges driven message by message, with client messages built from the
// client's own pieces: a registration stores what the client sent, an authentication hands
// it back, the switches change the answers, and anything malformed ends the exchange.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "server/site_exchange.h"
#include "server/site_key.h"
#include "site_test_client.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::Bytes;
using test::SessionKey;
using Action = ExchangeReply::Action;

constexpr std::string_view kUrl = "https://www.example-bank.test/login";
// The secret contains a blank, the byte that also separates fields inside the messages, so a round
// trip shows that it is not cut there.
constexpr std::string_view kSecret = "Zq7 !x~;Y0b{L4m|Vv)r8&Tp:u2=Nw^e";

// Key material shared by the whole suite. dir has to stay the first member, because the
// initializer of site_pem already calls it.
struct Keys {
    test::TempDir dir;
    std::string site_pem = dir.file("site.pem");
    RsaKeyPtr site;    // the server's own copy comes from the PEM file
    RsaKeyPtr client;  // both halves
    Bytes client_blob;
    Bytes sudatprk;
};

class SiteExchangeTest : public ::testing::Test {
  protected:
    // Runs once, so the key pairs are generated a single time for all tests. The site key is
    // written as PEM for the server contexts to load, and a second handle to it is kept for the
    // client's side.
    static void SetUpTestSuite() {
        keys_ = new Keys;
        PkeyPtr site = generate_site_key();
        ASSERT_TRUE(site);
        std::string error;
        ASSERT_TRUE(write_site_key(keys_->site_pem, site.get(), error)) << error;
        keys_->site = rsa_key_from_pkey(site.get());
        const std::uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        keys_->client = generate_key_pair(2048, seed);
        ASSERT_TRUE(keys_->client);
        ASSERT_GT(encode_public_blob(*keys_->client, keys_->client_blob), 0);
        // Both sides derive their reply key from these same random bytes, the client in SetUp()
        // and the server in context(). Their content does not matter, only that they are equal.
        keys_->sudatprk.resize(1000);
        RAND_bytes(keys_->sudatprk.data(), int(keys_->sudatprk.size()));
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    // Each test gets an empty store and a client that matches the shared keys. The client's key
    // and site_key are plain pointers into keys_, which lives until the suite is torn down.
    void SetUp() override {
        std::string error;
        const StoreKey key{7};
        store_ = open_site_store(dir_.file("store.db"), &key, {}, error);
        ASSERT_TRUE(store_) << error;
        client_.key = keys_->client.get();
        client_.public_blob = keys_->client_blob;
        client_.site_key = keys_->site.get();
        client_.reply_key = reply_key(keys_->sudatprk);
    }

    // A server context with the given switches over this test's store.
    std::unique_ptr<SiteContext> context(const SiteSwitches& switches = {}) {
        auto c = std::make_unique<SiteContext>();
        std::string error;
        // make_site_context() takes the key over, so each context loads its own from the PEM file.
        // The checks here are EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        RsaKeyPtr key = load_site_key(keys_->site_pem, error);
        EXPECT_TRUE(key) << error;
        EXPECT_TRUE(make_site_context(*c, std::move(key), reply_key(keys_->sudatprk),
                                      default_message_mask(), switches, store_.get()));
        return c;
    }

    // Registers the test client with kSecret; its identifier.
    std::string register_client(const SiteContext& c) {
        // Plays all four messages of a registration: the request, the reply carrying the issued
        // identifier and session key, the submission under that session key, and the final answer.
        // The store holds the client afterwards, so other contexts over the same store can
        // authenticate it.
        SiteExchange ex(c, SiteService::kRegistration);
        Bytes m1 = client_.registration_request();
        ExchangeReply r2 = ex.on_message(m1);
        EXPECT_EQ(r2.action, Action::kSendAndWait) << ex.outcome();
        auto issued = client_.open_registration_reply(r2.body);
        // Without an opened reply there is no session key for message 3, so the run stops here
        // with an empty identifier after recording the failure.
        if (!issued) {
            ADD_FAILURE() << "message 2 does not open";
            return {};
        }
        Bytes m3 = client_.registration_submission(*issued, kSecret);
        ExchangeReply r4 = ex.on_message(m3);
        EXPECT_EQ(r4.action, Action::kSendAndEnd) << ex.outcome();
        EXPECT_EQ(client_.registration_answer(*issued, r4.body), "SUCCESS");
        EXPECT_EQ(ex.client_id(), issued->client_id);
        return issued->client_id;
    }

    // Runs an authentication to its end; the first reply when it was a bare answer (no
    // envelope), else the final answer.
    struct AuthResult {
        // One of the two is filled, depending on how the exchange ended. Both stay empty when the
        // reply to message 1 does not open, and that failure has already been recorded.
        Bytes first;
        std::optional<test::FinalAnswer> final;
    };
    AuthResult authenticate(const SiteContext& c, const std::string& id) {
        SiteExchange ex(c, SiteService::kAuthentication);
        Bytes m1 = client_.authentication_request(id, kUrl);
        ExchangeReply r2 = ex.on_message(m1);
        AuthResult out;
        // A bare answer ends the exchange at once, so it must come with kSendAndEnd, and no
        // message 3 is built.
        if (r2.action != Action::kSendAndWait) {
            EXPECT_EQ(r2.action, Action::kSendAndEnd) << ex.outcome();
            out.first = r2.body;
            return out;
        }
        auto key = client_.open_authentication_reply(r2.body);
        EXPECT_TRUE(key);
        if (!key) return out;
        // Message 3 has to carry the session key that message 2 just delivered, so it cannot be
        // prepared before the reply is opened.
        Bytes m3 = client_.authentication_confirmation(*key, kUrl);
        ExchangeReply r4 = ex.on_message(m3);
        EXPECT_EQ(r4.action, Action::kSendAndEnd) << ex.outcome();
        out.final = client_.final_answer(*key, r4.body);
        EXPECT_TRUE(out.final);
        return out;
    }

    static Keys* keys_;
    test::TempDir dir_;
    std::unique_ptr<SiteStore> store_;
    test::TestClient client_;
};

Keys* SiteExchangeTest::keys_ = nullptr;

TEST_F(SiteExchangeTest, RegistrationThenAuthenticationGivesBackTheSecret) {
    auto c = context();
    const std::string id = register_client(*c);
    // 38 characters are two braces around 32 digits and 4 dashes. With the brace at 0 and groups
    // of 8, 4, 4, 4 and 12, the dashes fall at 9, 14, 19 and 24.
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    for (std::size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(id[i], '-');

    SiteRegistration stored;
    // The record is read straight from the store before authenticating, so a failure tells apart a
    // secret stored wrongly from one returned wrongly.
    ASSERT_EQ(store_->find(id, stored), StoreLookup::kFound);
    EXPECT_EQ(stored.secret, kSecret);
    EXPECT_EQ(stored.public_blob, keys_->client_blob);
    EXPECT_GT(stored.registered_at, 0);

    AuthResult a = authenticate(*c, id);
    ASSERT_TRUE(a.final);
    EXPECT_EQ(a.final->status, '1');
    EXPECT_EQ(a.final->answer, kSecret);

    // Each registration gets an identifier of its own.
    EXPECT_NE(register_client(*c), id);
}

// A client the store does not know (revoked, restored away) and one that holds no record
// are both told the site takes part ("enabled"): the first drops its stale record, both
// read "not registered" and may register again. A store that cannot give the row is no
// answer about the client: the maintenance notice declines once, and the client keeps its
// record.
TEST_F(SiteExchangeTest, UnknownClientsAreToldToRegisterAndAStoreFailureIsMaintenance) {
    auto c = context();
    const std::string id = register_client(*c);
    struct Case {
        const char* what;
        std::string id;
        Bytes first;
        ExchangeOutcome outcome;
    } cases[] = {
        {"unknown", "{0BADC0DE-0000-4000-8000-000000000000}", test::keyword(Keyword::kEnabled),
         ExchangeOutcome::kUnknownClient},
        {"without a record", std::string(kNoClientId), test::keyword(Keyword::kEnabled),
         ExchangeOutcome::kNoRecord},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SiteExchange ex(*c, SiteService::kAuthentication);
        Bytes m1 = client_.authentication_request(k.id, kUrl);
        ExchangeReply r = ex.on_message(m1);
        EXPECT_EQ(r.action, Action::kSendAndEnd);
        EXPECT_EQ(r.body, k.first);
        EXPECT_EQ(ex.outcome_kind(), k.outcome);
    }

    // The row's secret made unreadable behind the store's back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("store.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE registrations SET secret = zeroblob(60)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    SiteExchange ex(*c, SiteService::kAuthentication);
    Bytes m1 = client_.authentication_request(id, kUrl);
    ExchangeReply r = ex.on_message(m1);
    EXPECT_EQ(r.action, Action::kSendAndEnd);
    EXPECT_EQ(r.body, test::maintenance_notice());
    EXPECT_EQ(ex.outcome_kind(), ExchangeOutcome::kStoreError);
    EXPECT_EQ(ex.store_error().kind, StoreFailure::kUnreadable);
    EXPECT_NE(ex.store_error().text.find(id), std::string::npos) << ex.store_error().text;
}

// Message 1 in two halves, the row fetched elsewhere (an event loop's own connection):
// each fetched outcome answers as the store's own lookup would, the database's words kept
// for the log; a message that needs no lookup is answered by the first half alone.
TEST_F(SiteExchangeTest, ARowFetchedElsewhereAnswersAsTheStoresOwnLookup) {
    auto c = context();
    const std::string id = register_client(*c);
    bool error = false;
    const std::optional<StoredRow> row = store_->row(id, error);
    ASSERT_TRUE(row);
    StoredRow tampered = *row;
    tampered.sealed_secret.back() ^= 1;
    const struct Case {
        const char* what;
        FetchedRow fetched;
        Bytes first;  // empty: message 2 goes sealed, and the secret comes back
        ExchangeOutcome outcome;
        StoreFailure failure;
    } cases[] = {
        {"found", {StoreLookup::kFound, *row, {}}, {}, ExchangeOutcome::kAnswered, {}},
        {"missing",
         {StoreLookup::kMissing, {}, {}},
         test::keyword(Keyword::kEnabled),
         ExchangeOutcome::kUnknownClient,
         {}},
        {"lost",
         {StoreLookup::kError, {}, {StoreFailure::kUnavailable, "server closed the connection"}},
         test::maintenance_notice(),
         ExchangeOutcome::kStoreError,
         StoreFailure::kUnavailable},
        {"unreadable",
         {StoreLookup::kFound, tampered, {}},
         test::maintenance_notice(),
         ExchangeOutcome::kStoreError,
         StoreFailure::kUnreadable},
    };
    for (Case k : cases) {
        SCOPED_TRACE(k.what);
        SiteExchange ex(*c, SiteService::kAuthentication);
        Bytes m1 = client_.authentication_request(id, kUrl);
        ASSERT_EQ(ex.next_message_store_use(), StoreUse::kLookup);
        ASSERT_FALSE(ex.lookup_first(m1));
        EXPECT_EQ(ex.client_id(), id);
        ExchangeReply r2 = ex.lookup_done(k.fetched);
        if (k.first.empty()) {
            ASSERT_EQ(r2.action, Action::kSendAndWait) << ex.outcome();
            auto key = client_.open_authentication_reply(r2.body);
            ASSERT_TRUE(key);
            Bytes m3 = client_.authentication_confirmation(*key, kUrl);
            auto final = client_.final_answer(*key, ex.on_message(m3).body);
            ASSERT_TRUE(final);
            EXPECT_EQ(final->answer, kSecret);
        } else {
            EXPECT_EQ(r2.action, Action::kSendAndEnd);
            EXPECT_EQ(r2.body, k.first);
        }
        EXPECT_EQ(ex.outcome_kind(), k.outcome);
        if (k.outcome != ExchangeOutcome::kStoreError) continue;
        EXPECT_EQ(ex.store_error().kind, k.failure);
        if (k.failure == StoreFailure::kUnavailable) {
            EXPECT_EQ(ex.store_error().text, k.fetched.error.text);
        }
    }

    SiteExchange without(*c, SiteService::kAuthentication);
    Bytes m1 = client_.authentication_request(std::string(kNoClientId), kUrl);
    const std::optional<ExchangeReply> first = without.lookup_first(m1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, test::keyword(Keyword::kEnabled));
    FetchedRow stray{StoreLookup::kFound, *row, {}};
    EXPECT_EQ(without.lookup_done(stray).action, Action::kClose) << "no lookup was asked for";
}

// During a key rotation the site opens what clients sealed to either key, in both
// exchanges, and notes which key each client used; a key it holds neither of is refused.
TEST_F(SiteExchangeTest, DuringARotationEitherKeyIsTaken) {
    PkeyPtr fresh = generate_site_key();
    ASSERT_TRUE(fresh);
    auto c = std::make_unique<SiteContext>();
    RegistrationUses uses;
    ASSERT_TRUE(make_site_context(*c, rsa_key_from_pkey(fresh.get()), reply_key(keys_->sudatprk),
                                  default_message_mask(), {}, store_.get()));
    std::string error;
    ASSERT_TRUE(add_previous_key(*c, load_site_key(keys_->site_pem, error))) << error;
    ASSERT_TRUE(add_worker_keys(*c, 2));
    c->uses = &uses;
    const RsaKeyPtr new_public = rsa_key_from_pkey(fresh.get());
    PkeyPtr stranger = generate_site_key();
    const RsaKeyPtr stranger_public = rsa_key_from_pkey(stranger.get());
    const struct {
        const char* what;
        const RsaKey* key;
        const std::string& id;
    } directories[] = {
        {"old directory", keys_->site.get(), c->previous_key_id},
        {"new directory", new_public.get(), c->key_id},
    };
    ASSERT_NE(c->key_id, c->previous_key_id);
    for (const auto& d : directories) {
        SCOPED_TRACE(d.what);
        client_.site_key = d.key;
        const std::string id = register_client(*c);
        ASSERT_FALSE(id.empty());
        AuthResult a = authenticate(*c, id);
        ASSERT_TRUE(a.final);
        EXPECT_EQ(a.final->answer, kSecret);
        const std::vector<RegistrationUse> used = uses.take();
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].client_id, id);
        EXPECT_EQ(used[0].key, d.id);
    }
    client_.site_key = stranger_public.get();
    SiteExchange ex(*c, SiteService::kRegistration);
    Bytes m1 = client_.registration_request();
    auto issued = client_.open_registration_reply(ex.on_message(m1).body);
    ASSERT_TRUE(issued);
    Bytes m3 = client_.registration_submission(*issued, kSecret);
    EXPECT_EQ(ex.on_message(m3).action, Action::kClose);
    EXPECT_TRUE(uses.take().empty());
}

TEST_F(SiteExchangeTest, SwitchesChangeTheAnswers) {
    // The client registers under default switches. The record lives in store_, not in the context,
    // so the identifier stays valid for the differently switched context of each row.
    const std::string id = register_client(*context());
    const Bytes maintenance = test::maintenance_notice();
    struct Case {
        const char* name;
        SiteSwitches sw;
        Bytes first;  // a bare first answer, or empty
        char status;  // else: the final answer
        std::string answer;
    };
    // Starts from default switches and lets the row change what it is about, so a changed answer
    // can be traced to that one switch.
    auto with = [](auto f) {
        SiteSwitches s;
        f(s);
        return s;
    };
    using F = SiteSwitches::First;
    using P = SiteSwitches::Payload;
    // Same length as the stored secret with only the first character changed: "Zq7 ..." is
    // expected back as "xq7 ...".
    std::string wrong(kSecret);
    wrong[0] = 'x';
    const std::vector<Case> cases = {
        {"maintenance", with([](auto& s) { s.first = F::kMaintenance; }), maintenance, 0, ""},
        {"unsupported", with([](auto& s) { s.first = F::kUnsupported; }),
         test::keyword(Keyword::kClientUnsupported), 0, ""},
        {"enabled", with([](auto& s) { s.first = F::kEnabled; }), test::keyword(Keyword::kEnabled),
         0, ""},
        {"enabled for this client", with([&](auto& s) {
             // The client's identifier is second in the list, so a lookup that compares only the
             // first entry would fail this row.
             s.enabled_for = {"{other}", id};
         }),
         test::keyword(Keyword::kEnabled), 0, ""},
        {"enabled for another client",
         with([](auto& s) { s.enabled_for = {"{other}"}; }),
         {},
         '1',
         std::string(kSecret)},
        {"status 0", with([](auto& s) { s.status = '0'; }), {}, '0', std::string(kSecret)},
        {"null", with([](auto& s) { s.payload = P::kNull; }), {}, '1', "null"},
        {"badpassword", with([](auto& s) { s.payload = P::kBadPassword; }), {}, '1', "badpassword"},
        {"wrong secret", with([](auto& s) { s.payload = P::kWrongSecret; }), {}, '1', wrong},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The temporary context lives to the end of this full statement, which covers the whole
        // exchange run inside authenticate().
        AuthResult a = authenticate(*context(k.sw), id);
        // Rows with a bare answer never reach message 4, so their status and answer fields are
        // fillers and must not be compared.
        if (!k.first.empty()) {
            EXPECT_EQ(a.first, k.first);
            continue;
        }
        ASSERT_TRUE(a.final);
        EXPECT_EQ(a.final->status, k.status);
        EXPECT_EQ(a.final->answer, k.answer);
    }
}

TEST_F(SiteExchangeTest, HeaderSwitchesShapeTheReplies) {
    SiteSwitches sw;
    sw.fourth_field = 5;
    sw.final_kind = 9;
    sw.registration_text = "FAILURE";
    auto c = context(sw);
    SiteExchange ex(*c, SiteService::kRegistration);
    Bytes m1 = client_.registration_request();
    ExchangeReply r2 = ex.on_message(m1);
    // Message 2 is decrypted directly rather than through open_registration_reply(), so that its
    // header can be checked with the unusual fourth field in place.
    auto plain = test::open_with(*keys_->client, r2.body);
    ASSERT_TRUE(plain);
    // The client's registration refuses this fourth field; authentication would take it.
    EXPECT_EQ(check_header(*plain, 2, 2, 4), HeaderCheck::kOverLimit);
    test::Issued issued;
    // The plain text has a 64-byte header, the identifier at 64 to 101, one separating byte at
    // 102, and the 56-byte session key from 103 on.
    issued.client_id.assign(reinterpret_cast<const char*>(plain->data() + 64), 38);
    std::memcpy(issued.session_key.data(), plain->data() + 103, 56);
    Bytes m3 = client_.registration_submission(issued, kSecret);
    ExchangeReply r4 = ex.on_message(m3);
    auto last = test::blowfish_decrypt(issued.session_key, r4.body);
    ASSERT_TRUE(last);
    // The check expects the switched kind 9 and allows a fourth field of up to 5, where the check
    // on message 2 allowed 4.
    EXPECT_EQ(check_header(*last, 2, 9, 5), HeaderCheck::kFits);
    EXPECT_EQ(as_text(std::span(*last).subspan(64)), "FAILURE");
}

// With 1, the first message gets no reply. With 2, the reply is sent and the exchange ends. With
// 3, the reply is sent and the wait goes on, but message 3 closes it.
TEST_F(SiteExchangeTest, CloseAfterEndsTheExchangeWhereTold) {
    const std::string id = register_client(*context());
    for (SiteService service : {SiteService::kRegistration, SiteService::kAuthentication}) {
        for (int n : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "service " << int(service) << ", n " << n);
            SiteSwitches sw;
            sw.close_after = n;
            auto c = context(sw);
            SiteExchange ex(*c, service);
            const bool registering = service == SiteService::kRegistration;
            Bytes m1 = registering ? client_.registration_request()
                                   : client_.authentication_request(id, kUrl);
            ExchangeReply r2 = ex.on_message(m1);
            EXPECT_EQ(r2.action, n == 1   ? Action::kClose
                                 : n == 2 ? Action::kSendAndEnd
                                          : Action::kSendAndWait);
            // Only n = 3 leaves the exchange waiting, so only then is there a message 3 to build.
            if (n != 3) continue;
            Bytes m3;
            std::string issued_id;
            if (registering) {
                auto issued = client_.open_registration_reply(r2.body);
                ASSERT_TRUE(issued);
                issued_id = issued->client_id;
                m3 = client_.registration_submission(*issued, kSecret);
            } else {
                auto key = client_.open_authentication_reply(r2.body);
                ASSERT_TRUE(key);
                m3 = client_.authentication_confirmation(*key, kUrl);
            }
            // Message 3 is well formed here, so the switch alone causes the close.
            EXPECT_EQ(ex.on_message(m3).action, Action::kClose);
            SiteRegistration r;
            if (registering) {
                // A registration closed at message 3 must not leave a record behind, even though
                // its identifier was already issued.
                EXPECT_EQ(store_->find(issued_id, r), StoreLookup::kMissing);
            }
        }
    }
}

TEST_F(SiteExchangeTest, MalformedFirstMessagesClose) {
    auto c = context();
    // Takes the bytes by value and masks that copy, so rows can build on shared data. The mask has
    // to be applied for a row to get as far as the header or body it means to test.
    auto masked = [&](Bytes b) {
        message_mask(b, default_message_mask());
        return b;
    };
    // Only the public blob is swapped for the 512-bit one. The copy still points at the 2048-bit
    // key, which does not matter because the exchange has to end at message 1.
    test::TestClient small = client_;
    const std::uint8_t seed[1] = {9};
    RsaKeyPtr weak = generate_key_pair(512, seed);
    ASSERT_TRUE(weak);
    ASSERT_GT(encode_public_blob(*weak, small.public_blob), 0);
    Bytes bad_blob = keys_->client_blob;
    bad_blob[0] = 0x31;

    struct Case {
        const char* name;
        SiteService service;
        Bytes body;
    };
    // 63 bytes is one short of the 64-byte header. The rows with a swapped service use a header
    // that the other service accepts, so service and header must be checked against each other.
    const std::vector<Case> cases = {
        {"empty", SiteService::kAuthentication, {}},
        {"shorter than a header", SiteService::kAuthentication, masked(Bytes(63, 'W'))},
        {"unmasked", SiteService::kAuthentication,
         test::join(test::header(1, 1), std::string_view("{id} url\0", 9))},
        {"registration header on 7033", SiteService::kAuthentication,
         masked(test::join(test::header(2, 1), std::string_view("{id} url")))},
        {"kind 3 first", SiteService::kAuthentication,
         masked(test::join(test::header(1, 3), std::string_view("{id} url")))},
        {"no blank", SiteService::kAuthentication,
         masked(test::join(test::header(1, 1), std::string_view("{id}")))},
        {"control bytes in the identifier", SiteService::kAuthentication,
         masked(test::join(test::header(1, 1), std::string_view("{i\nd} url")))},
        {"no blob", SiteService::kRegistration, masked(test::header(2, 1))},
        {"blob that does not decode", SiteService::kRegistration,
         masked(test::join(test::header(2, 1), bad_blob))},
        {"512-bit key", SiteService::kRegistration, small.registration_request()},
        {"message longer than any client sends", SiteService::kAuthentication,
         masked(test::join(test::header(1, 1), std::string(10000, 'u')))},
        {"authentication header on 7034", SiteService::kRegistration,
         masked(test::join(test::header(1, 1), keys_->client_blob))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SiteExchange ex(*c, k.service);
        Bytes body = k.body;
        EXPECT_EQ(ex.on_message(body).action, Action::kClose);
        EXPECT_FALSE(ex.outcome().empty());
        // Once refused, the exchange stays ended.
        Bytes again = client_.registration_request();
        // A well-formed registration request follows. On a fresh registration exchange it would be
        // answered, so the close shows that the refusal is remembered.
        EXPECT_EQ(ex.on_message(again).action, Action::kClose);
    }
}

TEST_F(SiteExchangeTest, MalformedAuthenticationConfirmationsClose) {
    auto c = context();
    const std::string id = register_client(*c);
    // The key is fixed and the site issues a new one per exchange, so a confirmation built with it
    // is correctly sealed but names the wrong session.
    SessionKey other{};
    other[0] = 1;
    struct Case {
        const char* name;
        std::function<Bytes(const SessionKey&)> make;
    };
    // The garbage is 256 bytes, exactly one block of the site key, so its size alone does not give
    // it away. The two hand-built rows carry the right session key and are wrong only in the kind
    // or in the key they are sealed to.
    const std::vector<Case> cases = {
        {"garbage block", [](const SessionKey&) { return Bytes(256, 0x5A); }},
        {"a block cut short",
         [&](const SessionKey& k) {
             Bytes b = client_.authentication_confirmation(k, kUrl);
             b.pop_back();
             return b;
         }},
        {"another session key",
         [&](const SessionKey&) { return client_.authentication_confirmation(other, kUrl); }},
        {"kind 1",
         [&](const SessionKey& k) {
             return test::seal_to(*keys_->site,
                                  test::join(test::join(test::header(1, 1), k), " u"));
         }},
        {"sealed to the client instead of the site",
         [&](const SessionKey& k) {
             return test::seal_to(*keys_->client,
                                  test::join(test::join(test::header(1, 3), k), " u"));
         }},
        {"more blocks than any client seals",
         [&](const SessionKey& k) {
             return client_.authentication_confirmation(k, std::string(4000, 'u'));
         }},
        {"header alone",
         [&](const SessionKey&) { return test::seal_to(*keys_->site, test::header(1, 3)); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SiteExchange ex(*c, SiteService::kAuthentication);
        // The first two messages are genuine in each case, so a close can only be due to message
        // 3. That is also why make() receives the key issued in this very run.
        Bytes m1 = client_.authentication_request(id, kUrl);
        ExchangeReply r2 = ex.on_message(m1);
        auto key = client_.open_authentication_reply(r2.body);
        ASSERT_TRUE(key);
        Bytes m3 = k.make(*key);
        EXPECT_EQ(ex.on_message(m3).action, Action::kClose);
    }
}

TEST_F(SiteExchangeTest, MalformedRegistrationSubmissionsCloseAndStoreNothing) {
    auto c = context();
    test::TestClient other_reply_key = client_;
    // One flipped bit in the copy is enough: the outer layers still open on the server, but the
    // secret inside was encrypted under a different reply key.
    other_reply_key.reply_key[0] ^= 1;
    struct Case {
        const char* name;
        std::function<Bytes(const test::Issued&)> make;
    };
    // Encrypts a hand-made plain text under the issued session key, so the server can decrypt it
    // and has to refuse it for its content.
    auto under = [](const test::Issued& i, Bytes plain) {
        return test::blowfish_encrypt(i.session_key, plain);
    };
    const std::vector<Case> cases = {
        {"not a multiple of 8",
         [&](const test::Issued& i) {
             Bytes b = client_.registration_submission(i, kSecret);
             b.pop_back();
             return b;
         }},
        {"another identifier",
         [&](const test::Issued& i) {
             test::Issued j = i;
             // Swaps the character after the brace for one that is sure to differ, A becoming B
             // and anything else A, so the identifier keeps its length and shape.
             j.client_id[1] = j.client_id[1] == 'A' ? 'B' : 'A';
             return client_.registration_submission(j, kSecret);
         }},
        {"kind 6",
         [&](const test::Issued& i) {
             return under(i, test::join(test::header(2, 6), i.client_id + " AAAA"));
         }},
        {"no Base64 after the identifier",
         [&](const test::Issued& i) {
             return under(i, test::join(test::header(2, 5), i.client_id));
         }},
        {"Base64 of a length not a multiple of 4",
         [&](const test::Issued& i) {
             return under(i, test::join(test::header(2, 5), i.client_id + " AAAAA"));
         }},
        {"Base64 of a wrong length for the site key",
         [&](const test::Issued& i) {
             return under(i, test::join(test::header(2, 5), i.client_id + " AAAA"));
         }},
        {"a secret under another reply key",
         [&](const test::Issued& i) {
             return other_reply_key.registration_submission(i, kSecret);
         }},
        {"an empty secret",
         [&](const test::Issued& i) { return client_.registration_submission(i, ""); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SiteExchange ex(*c, SiteService::kRegistration);
        Bytes m1 = client_.registration_request();
        ExchangeReply r2 = ex.on_message(m1);
        auto issued = client_.open_registration_reply(r2.body);
        ASSERT_TRUE(issued);
        Bytes m3 = k.make(*issued);
        EXPECT_EQ(ex.on_message(m3).action, Action::kClose);
        SiteRegistration r;
        // The identifier was issued in message 2 but must still be missing, so nothing may be
        // stored before message 3 has passed all checks.
        EXPECT_EQ(store_->find(issued->client_id, r), StoreLookup::kMissing);
    }
}

// What one message may make the site do is bounded: a registration key of 2048 bits with a
// small exponent (kept as we encode it), message 3 of authentication in at most 1000 bytes,
// and a sealed secret of exactly one block.
TEST_F(SiteExchangeTest, WorkPerMessageIsBounded) {
    auto c = context();
    // Keeps the client's modulus and replaces the exponent. No matching private key exists for
    // most of these, which is fine because only message 1 is sent with them.
    auto with_exponent = [&](BN_ULONG e) {
        RsaKey k;
        k.n.reset(BN_dup(keys_->client->n.get()));
        k.e.reset(BN_new());
        BN_set_word(k.e.get(), e);
        Bytes blob;
        encode_public_blob(k, blob);
        return blob;
    };
    const std::uint8_t seed[1] = {9};
    RsaKeyPtr small = generate_key_pair(1024, seed);
    ASSERT_TRUE(small);
    Bytes small_blob;
    encode_public_blob(*small, small_blob);
    RsaKey big;
    big.n.reset(BN_new());
    // Doubling a 2048-bit number gives 2049 bits, and adding 1 makes it odd again, as a modulus
    // is. In small: 5 (101) becomes 11 (1011).
    BN_lshift1(big.n.get(), keys_->client->n.get());
    BN_add_word(big.n.get(), 1);
    big.e.reset(BN_dup(keys_->client->e.get()));
    Bytes big_blob;
    encode_public_blob(big, big_blob);
    // The same key as the client's, with the modulus length in a form the encoder never
    // writes (02 83 00 01 01 in place of 02 82 01 01; readers do not compare the outer
    // lengths with the blob's).
    Bytes odd = keys_->client_blob;
    // Tag 02, then 82 for two length bytes, then 01 01, which is 257: a 256-byte modulus with a
    // leading zero. The form with 83 spells the same 257 in three bytes.
    const Bytes modulus_tag = {0x02, 0x82, 0x01, 0x01};
    auto at = std::search(odd.begin(), odd.end(), modulus_tag.begin(), modulus_tag.end());
    ASSERT_NE(at, odd.end());
    // The position is kept as an index because erase and insert invalidate iterators. Four bytes
    // go and five come in, so the blob grows by one.
    const std::size_t i = std::size_t(at - odd.begin());
    odd.erase(odd.begin() + i, odd.begin() + i + 4);
    odd.insert(odd.begin() + i, {0x02, 0x83, 0x00, 0x01, 0x01});
    RsaKeyPtr decoded;
    // Makes sure the altered blob still decodes, otherwise the last row below would test a broken
    // key instead of an odd encoding.
    ASSERT_EQ(decode_public_blob(odd, decoded), 1);

    struct KeyCase {
        const char* name;
        Bytes blob;
        bool taken;
    };
    // 2^32 + 1 would turn into 1 if it were cut to 32 bits, so the exponent has to be judged at
    // full width. The key sizes lie on both sides of 2048.
    const std::vector<KeyCase> keys = {
        {"exponent 3", with_exponent(3), true},
        {"exponent 17", with_exponent(17), true},
        {"exponent 65537", with_exponent(65537), true},
        {"exponent 5", with_exponent(5), false},
        {"exponent 2^32 + 1", with_exponent(0x100000001ULL), false},
        {"1024 bits", small_blob, false},
        {"2049 bits", big_blob, false},
        {"an odd encoding of a good key", odd, true},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.name);
        SiteExchange ex(*c, SiteService::kRegistration);
        Bytes m1 = test::join(test::header(2, 1), k.blob);
        message_mask(m1, default_message_mask());
        EXPECT_EQ(ex.on_message(m1).action, k.taken ? Action::kSendAndWait : Action::kClose);
    }
    // The odd encoding is kept as we encode the key.
    test::TestClient odd_client = client_;
    // Only the blob differs from client_, and the key pair is the same, so client_ can open the
    // reply and finish the registration below.
    odd_client.public_blob = odd;
    {
        SiteExchange ex(*c, SiteService::kRegistration);
        Bytes m1 = odd_client.registration_request();
        auto issued = client_.open_registration_reply(ex.on_message(m1).body);
        ASSERT_TRUE(issued);
        Bytes m3 = client_.registration_submission(*issued, kSecret);
        ASSERT_EQ(ex.on_message(m3).action, Action::kSendAndEnd);
        SiteRegistration stored;
        ASSERT_EQ(store_->find(issued->client_id, stored), StoreLookup::kFound);
        // The comparison is with the blob from our encoder, not with the bytes that were sent,
        // which are one byte longer.
        EXPECT_EQ(stored.public_blob, keys_->client_blob);
    }

    // Message 3 of authentication: three blocks (768 bytes) are taken, four are not.
    const std::string id = register_client(*c);
    // 520 characters is the longest URL that still fits three 256-byte blocks. One more character
    // starts a fourth and brings the message to 1024 bytes, over the limit of 1000.
    for (auto [url_length, taken] : {std::pair{520u, true}, std::pair{521u, false}}) {
        SCOPED_TRACE(url_length);
        SiteExchange ex(*c, SiteService::kAuthentication);
        Bytes m1 = client_.authentication_request(id, kUrl);
        auto key = client_.open_authentication_reply(ex.on_message(m1).body);
        ASSERT_TRUE(key);
        Bytes m3 = client_.authentication_confirmation(*key, std::string(url_length, 'u'));
        // Checks the size before sending, so that the close of the longer message is known to come
        // from a fourth block.
        EXPECT_EQ(m3.size(), taken ? 768u : 1024u);
        EXPECT_EQ(ex.on_message(m3).action, taken ? Action::kSendAndEnd : Action::kClose);
    }

    // The sealed secret: two blocks spliced, or one with more Base64 after it, are refused.
    auto submission = [&](const test::Issued& i, const Bytes& sealed, std::string_view extra) {
        std::string text(base64_encoded_size(sealed.size()), '\0');
        text.resize(base64_encode(sealed, text));
        return test::blowfish_encrypt(
            i.session_key,
            test::join(test::header(2, 5), i.client_id + " " + text + std::string(extra)));
    };
    // The secret travels with a terminating zero, encrypted first under the reply key and then
    // sealed to the site key.
    Bytes with_zero = test::join({}, kSecret);
    with_zero.push_back(0);
    const Bytes one =
        test::seal_to(*keys_->site, test::blowfish_encrypt(client_.reply_key, with_zero));
    // The first row is the control: the same hand-built path with a single block must succeed, so
    // the other two are refused for the spliced block or the extra characters.
    for (auto [name, sealed, extra] :
         {std::tuple{"one block", one, ""}, std::tuple{"two blocks", test::join(one, one), ""},
          std::tuple{"one block and padding", one, "===="}}) {
        SCOPED_TRACE(name);
        SiteExchange ex(*c, SiteService::kRegistration);
        Bytes m1 = client_.registration_request();
        auto issued = client_.open_registration_reply(ex.on_message(m1).body);
        ASSERT_TRUE(issued);
        Bytes m3 = submission(*issued, sealed, extra);
        // name is a plain character pointer, so it is wrapped in a string_view to compare the text
        // and not the addresses.
        EXPECT_EQ(ex.on_message(m3).action,
                  std::string_view(name) == "one block" ? Action::kSendAndEnd : Action::kClose);
    }
}

}  // namespace
}  // namespace vtapa

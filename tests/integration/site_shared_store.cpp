// SPDX-License-Identifier: Apache-2.0
// The site server's store under the hard cases, with `vtapa site serve` as a process of its
// own and a real PostgreSQL server started here:
// - killed with SIGKILL while registrations stream in, over SQLite and over PostgreSQL:
//   every registration that was answered "SUCCESS" authenticates after a restart, and
//   `site admin check` finds every stored row whole;
// - two servers on two addresses sharing one PostgreSQL database serve each other's
//   registrations, and a revocation through `site admin` holds for both.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "postgres_server.h"
#include "protocol/shared_keys.h"
#include "server/site_key.h"
#include "site_peer.h"
#include "test_support.h"
#include "tool_process.h"
#include "tool_run.h"

namespace vtapa {
namespace {

constexpr std::string_view kUrl = "https://bank.test/login";
constexpr int kRegistrars = 8;
// Registrations answered before the kill: enough that some are surely in flight then.
constexpr int kAnsweredBeforeKill = 40;

test::PostgresServer& postgres() {
    // Stopped and removed at the program's exit, after the last test.
    static test::PostgresServer server;
    return server;
}

class SiteStoreWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        PkeyPtr site = generate_site_key();
        std::string error;
        ASSERT_TRUE(write_site_key(key_, site.get(), error)) << error;
        site_public_ = rsa_key_from_pkey(site.get());
        test::Bytes sudatprk(300);
        RAND_bytes(sudatprk.data(), int(sudatprk.size()));
        test::write_all(sudatprk_, sudatprk);
        const std::uint8_t seed[8] = {5, 4, 3, 2, 1, 0, 9, 8};
        client_key_ = generate_key_pair(2048, seed);
        client_.key = client_key_.get();
        ASSERT_GT(encode_public_blob(*client_key_, client_.public_blob), 0);
        client_.site_key = site_public_.get();
        client_.reply_key = reply_key(sudatprk);
        client_.mask = default_message_mask();
    }

    // `vtapa site serve` on address over store; up once it says so.
    std::unique_ptr<test::ToolProcess> serve(const std::string& address, const std::string& store,
                                             const std::string& log) {
        auto p = std::make_unique<test::ToolProcess>();
        std::vector<std::string> args = {
            VTAPA_TOOL_FILE, "site",       "serve",   "--key",   key_, "--address",
            address,         "--sudatprk", sudatprk_, "--store", store};
        for (const std::string& a : test::one_address_limits()) args.push_back(a);
        p->start(args, dir_.file(log));
        EXPECT_TRUE(p->wait_for_log("listening on", 3000)) << p->log_text();
        return p;
    }

    // The store's URI holds "?": quoted for the shell run_tool goes through.
    test::ToolRun admin(const std::string& store, const std::string& words) {
        return test::run_tool("site admin --store '" + store + "' --key " + key_ + " " + words);
    }

    std::string store_spec(bool on_postgres) {
        if (!on_postgres) return dir_.file("site.db");
        if (!postgres().why_not().empty()) return {};
        return postgres().fresh_database();
    }

    test::TempDir dir_;
    const std::string key_ = dir_.file("site.pem");
    const std::string sudatprk_ = dir_.file("sudatprk.ktd");
    RsaKeyPtr site_public_, client_key_;
    test::TestClient client_;
};

class KilledMidRegistration : public SiteStoreWorld, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledMidRegistration, LosesNothingAnsweredAndStoresNothingHalf) {
    const std::string store = store_spec(GetParam());
    if (store.empty()) GTEST_SKIP() << postgres().why_not();
    const std::string site = "127.0.0.21";
    auto server = serve(site, store, "serve.log");

    std::mutex mutex;
    std::map<std::string, std::string> answered;  // client id -> secret
    std::atomic<bool> going{true};
    std::atomic<int> count{0};
    std::vector<std::thread> registrars;
    for (int t = 0; t < kRegistrars; ++t) {
        registrars.emplace_back([&, t] {
            for (int i = 0; going; ++i) {
                const std::string secret = "secret " + std::to_string(t) + "/" + std::to_string(i);
                const std::string id =
                    test::register_at(client_, site, secret, "127.0.11." + std::to_string(t + 1));
                if (id.empty()) continue;
                std::lock_guard lock(mutex);
                answered[id] = secret;
                ++count;
            }
        });
    }
    while (count < kAnsweredBeforeKill) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->signal(SIGKILL);
    going = false;
    for (auto& t : registrars) t.join();

    server = serve(site, store, "again.log");
    for (const auto& [id, secret] : answered)
        EXPECT_EQ(test::authenticate_at(client_, site, id, kUrl), secret) << id;
    server->stop();
    const test::ToolRun check = admin(store, "check");
    EXPECT_EQ(check.status, 0) << check.out;
    const test::ToolRun counted = admin(store, "count");
    EXPECT_GE(std::stoul(counted.out), answered.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, KilledMidRegistration, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST_F(SiteStoreWorld, TwoServersShareOnePostgresDatabase) {
    const std::string store = store_spec(true);
    if (store.empty()) GTEST_SKIP() << postgres().why_not();
    const std::string a = "127.0.0.31", b = "127.0.0.32";
    auto server_a = serve(a, store, "a.log");
    auto server_b = serve(b, store, "b.log");

    const std::string at_a = test::register_at(client_, a, "registered at a");
    const std::string at_b = test::register_at(client_, b, "registered at b");
    ASSERT_FALSE(at_a.empty());
    ASSERT_FALSE(at_b.empty());
    EXPECT_EQ(test::authenticate_at(client_, b, at_a, kUrl), "registered at a");
    EXPECT_EQ(test::authenticate_at(client_, a, at_b, kUrl), "registered at b");

    const test::ToolRun revoked = admin(store, "revoke " + at_a);
    EXPECT_EQ(revoked.status, 0) << revoked.out;
    // The revoked client is told to register again, by both.
    for (const std::string& site : {a, b})
        EXPECT_EQ(test::authenticate_at(client_, site, at_a, kUrl),
                  test::keyword_text(Keyword::kEnabled));
    const test::ToolRun listed = admin(store, "list");
    EXPECT_NE(listed.out.find(at_b), std::string::npos);
    EXPECT_EQ(listed.out.find(at_a), std::string::npos);

    // Backed up into an SQLite file, the registrations serve from there too.
    const test::ToolRun backup = admin(store, "backup " + dir_.file("copy.db"));
    ASSERT_EQ(backup.status, 0) << backup.out;
    server_a->stop();
    auto from_copy = serve(a, dir_.file("copy.db"), "copy.log");
    EXPECT_EQ(test::authenticate_at(client_, a, at_b, kUrl), "registered at b");
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The site server's store under the hard cases, with `vtapa site serve` as a process of its
// own and a real PostgreSQL server started here:
// - killed with SIGKILL while registrations stream in, over SQLite and over PostgreSQL:
//   every registration that was answered "SUCCESS" authenticates after a restart, and
//   `site admin check` finds every stored row whole;
// - two servers on two addresses sharing one PostgreSQL database serve each other's
//   registrations, and a revocation through `site admin` holds for both;
// - the lookups of an event loop on its own connection: many at once, and the database
//   killed under them.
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
#include "sealed_bytes.h"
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
                                             const std::string& log,
                                             const std::vector<std::string>& more = {}) {
        auto p = std::make_unique<test::ToolProcess>();
        std::vector<std::string> args = {
            VTAPA_TOOL_FILE, "site",       "serve",   "--key",   key_, "--address",
            address,         "--sudatprk", sudatprk_, "--store", store};
        for (const std::string& a : test::one_address_limits()) args.push_back(a);
        args.insert(args.end(), more.begin(), more.end());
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

// The lookups an event loop makes on its own connection to the database: many at once all
// answer (they queue for the loop's one connection); the database killed while they are out
// gives the maintenance notice and nothing else (never "not registered", which would make a
// client drop its record); once it is back, the loop opens its connection again and every
// client authenticates.
TEST_F(SiteStoreWorld, LoopLookupsAnswerAndSurviveTheDatabaseKilled) {
    const std::string store = store_spec(true);
    if (store.empty()) GTEST_SKIP() << postgres().why_not();
    const std::string site = "127.0.0.41", metrics = "127.0.0.41:9741";
    auto server = serve(site, store, "loop.log", {"--event-loops", "1", "--metrics", metrics});
    const auto loop_lookups = [&] {
        const test::ToolRun m = test::run_command("curl -s http://" + metrics + "/metrics");
        const std::string name = "\nvtapa_site_loop_lookups_total ";
        const std::size_t at = m.out.find(name);
        return at == std::string::npos ? -1 : std::stol(m.out.substr(at + name.size()));
    };
    constexpr int kClients = 4, kThreads = 8, kEach = 25;
    std::vector<std::string> ids;
    for (int i = 0; i < kClients; ++i) {
        ids.push_back(test::register_at(client_, site, "secret " + std::to_string(i)));
        ASSERT_FALSE(ids.back().empty());
    }
    const auto secret_of = [](int i) { return "secret " + std::to_string(i % kClients); };
    // Once the loop's connection is open, every lookup goes through it.
    const auto until_loop_lookups = [&] {
        const long before = loop_lookups();
        for (int i = 0; i < 100 && loop_lookups() == before; ++i) {
            EXPECT_EQ(test::authenticate_at(client_, site, ids[0], kUrl), secret_of(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return loop_lookups();
    };
    // Authentications from kThreads threads at once, until going ends (or kEach each);
    // answer(i, text) sees each.
    const auto at_once = [&](const std::atomic<bool>& going, auto answer) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach || going; ++i) {
                    const int c = t + i;
                    answer(c, test::authenticate_at(client_, site, ids[std::size_t(c % kClients)],
                                                    kUrl, "127.0.12." + std::to_string(t + 1)));
                }
            });
        for (auto& t : threads) t.join();
    };

    const long open = until_loop_lookups();
    ASSERT_GT(open, 0) << server->log_text();
    const std::atomic<bool> once{false};
    std::atomic<int> wrong{0};
    at_once(once, [&](int c, const std::string& got) { wrong += got != secret_of(c); });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(loop_lookups(), open + kThreads * kEach);

    // The table locked, so that the lookups wait in the database (on the loop's connection,
    // and in the loop's queue for it), then the database killed under them.
    postgres().run_in_background(store, "BEGIN; LOCK TABLE registrations; SELECT pg_sleep(60)");
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = postgres().answers(store,
                                    "SELECT count(*) FROM pg_locks WHERE granted AND relation = "
                                    "'registrations'::regclass AND mode = 'AccessExclusiveLock'",
                                    "1");
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(locked);
    const std::string maintenance(as_text(test::maintenance_notice()));
    std::atomic<bool> going{true};
    std::atomic<int> declined{0}, other{0};
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(postgres().stop(test::PostgresServer::Shutdown::kImmediate));
        for (int ms = 0; declined < kThreads * 2 && ms < 10000; ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        going = false;
    });
    at_once(going, [&](int, const std::string& got) { (got == maintenance ? declined : other)++; });
    killer.join();
    EXPECT_EQ(other, 0);
    EXPECT_GE(declined, kThreads * 2);

    ASSERT_TRUE(postgres().start());
    EXPECT_GT(until_loop_lookups(), open + kThreads * kEach) << server->log_text();
    wrong = 0;
    at_once(once, [&](int c, const std::string& got) { wrong += got != secret_of(c); });
    EXPECT_EQ(wrong, 0);
    // It stops as told, its loops' connections closed on the way.
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->log_text();
    const test::ToolRun lines =
        test::run_command("grep -c 'store_error .*reason=unavailable' " + dir_.file("loop.log"));
    EXPECT_NE(lines.out, "0\n") << server->log_text();
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// What an operator does to a running site, seen by a real client (the library's exports)
// against `vtapa site serve` and `vtapa site admin`, over SQLite and over a real PostgreSQL
// server started here:
// - a revoked client, and one registered after the backup a store is restored from, reads
//   "not registered", drops its stale record, registers again and authenticates;
// - a database that goes away mid-run declines with the maintenance notice, the client
//   keeps its record and authenticates once the database is back; a server started before
//   its database waits for it;
// - a database host that never answers is given up on, not waited on for minutes;
// - a key rotation: clients with the old directory and with the new one both authenticate
//   while the server holds both keys, the store is re-sealed, and once the old key is
//   retired no client with the new directory fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "auth_fixture.h"
#include "base/unique_fd.h"
#include "listening_socket.h"
#include "postgres_server.h"
#include "server/site_key.h"
#include "tool_run.h"

namespace vtapa::test {
namespace {

using Outcome = AuthWorld::Outcome;
constexpr Outcome kAuthenticated{1, 0}, kNotRegistered{2, 0}, kDeclined{0, 0};

PostgresServer& postgres() {
    // Stopped and removed at the program's exit, after the last test.
    static PostgresServer server;
    return server;
}

class SiteOperations : public AuthTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        AuthTest::SetUp();
        if (IsSkipped()) return;
        if (GetParam()) {
            if (!postgres().why_not().empty()) GTEST_SKIP() << postgres().why_not();
            store_ = postgres().fresh_database();
            ASSERT_FALSE(store_.empty());
        } else {
            store_ = world().server_file("operations-" + std::to_string(++stores_) + ".db");
        }
        world().generate();
    }

    std::unique_ptr<SiteServerProcess> serve(const std::vector<std::string>& switches = {},
                                             const std::string& key = "") {
        return std::make_unique<SiteServerProcess>(
            key.empty() ? world().site_key_path() : key, kBank, world().server_file("sudatprk.ktd"),
            store_, switches, world().server_file("operations.log"));
    }

    ToolRun admin(const std::string& words, const std::string& key = "") {
        return run_tool("site admin --store '" + store_ + "' --key " +
                        (key.empty() ? world().site_key_path() : key) + " " + words);
    }

    // The client identifier of this client's record for the bank; empty without one.
    std::string bank_client() {
        for (const SiteRecord& r : world().records())
            if (r.site_id == kBank.site_id) return r.client_id;
        return {};
    }

    std::size_t bank_records() {
        std::size_t n = 0;
        for (const SiteRecord& r : world().records()) n += r.site_id == std::string(kBank.site_id);
        return n;
    }

    // Registers and checks that the registration is the one in use.
    void register_and_authenticate() {
        ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
        EXPECT_EQ(bank_records(), 1u);
        EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
    }

    std::string store_;
    static inline int stores_ = 0;
};

TEST_P(SiteOperations, RevokedAndRestoredAwayClientsRegisterAgain) {
    auto server = serve();
    register_and_authenticate();
    const std::string first = bank_client();

    // Revoked: the next authentication says "not registered" and the record goes.
    ToolRun revoked = admin("revoke " + first);
    ASSERT_EQ(revoked.status, 0) << revoked.out;
    EXPECT_EQ(world().authenticate(url_of(kBank)), kNotRegistered);
    EXPECT_EQ(bank_records(), 0u);
    register_and_authenticate();

    // Restored from a backup older than the registration in use: the same.
    const std::string backup =
        world().server_file("older-" + std::to_string(stores_) + (GetParam() ? "-pg" : "") + ".db");
    std::remove(backup.c_str());
    ToolRun saved = admin("backup " + backup);
    ASSERT_EQ(saved.status, 0) << saved.out;
    EXPECT_NE(admin("backup " + backup).status, 0) << "a backup is never overwritten";
    ToolRun revoked_again = admin("revoke " + bank_client());
    ASSERT_EQ(revoked_again.status, 0) << revoked_again.out;
    EXPECT_EQ(world().authenticate(url_of(kBank)), kNotRegistered);
    register_and_authenticate();
    const std::string after_backup = bank_client();
    ToolRun restored = admin("restore " + backup);
    ASSERT_EQ(restored.status, 0) << restored.out;
    EXPECT_EQ(admin("list").out.find(after_backup), std::string::npos) << admin("list").out;
    EXPECT_EQ(world().authenticate(url_of(kBank)), kNotRegistered);
    register_and_authenticate();

    // A backup of another site key is refused, and the store is left alone.
    const std::string other = world().server_file("other-site.pem");
    PkeyPtr other_key = generate_site_key();
    std::string error;
    ASSERT_TRUE(write_site_key(other, other_key.get(), error)) << error;
    ToolRun refused = admin("restore " + backup, other);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
}

TEST_P(SiteOperations, RotatedKeyServesOldAndNewDirectoriesThenRetires) {
    const std::string new_key = world().server_file("site-new.pem");
    PkeyPtr fresh = generate_site_key();
    std::string error;
    ASSERT_TRUE(write_site_key(new_key, fresh.get(), error)) << error;
    const std::string new_text = site_public_key_text(*rsa_key_from_pkey(fresh.get()));
    const auto directory = [&](const std::string& key_text) {
        world().write_directory(directory_line(kBank, key_text, "info-bank.test"));
    };

    {
        auto server = serve();
        register_and_authenticate();
    }
    const std::string registered_before = bank_client();
    {
        // The overlap: the client with the old directory, then with the new one; and one
        // that registers with the old directory during the overlap.
        auto server = serve({"--previous-key", world().site_key_path()}, new_key);
        EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
        directory(new_text);
        EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
        directory(world().key_text());
        ASSERT_EQ(admin("revoke " + registered_before, new_key).status, 0);
        EXPECT_EQ(world().authenticate(url_of(kBank)), kNotRegistered);
        register_and_authenticate();
    }
    // Stopped, the server wrote which key each client last used.
    const ToolRun listed = run_tool("site admin --store '" + store_ + "' --key " + new_key +
                                    " --previous-key " + world().site_key_path() + " list");
    EXPECT_NE(listed.out.find(bank_client() + " "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("(previous)"), std::string::npos) << listed.out;
    EXPECT_EQ(admin("check", new_key).status, 0) << admin("check", new_key).out;

    // Retired: the old key alone no longer opens the store; the new directory serves.
    directory(new_text);
    {
        auto server = serve({}, new_key);
        EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
    }
    const ToolRun after =
        run_tool("site admin --store '" + store_ + "' --key " + new_key + " list");
    EXPECT_NE(after.out.find("(current)"), std::string::npos) << after.out;
    EXPECT_NE(admin("check").status, 0) << "the store no longer belongs to the old key";
    directory(world().key_text());
}

INSTANTIATE_TEST_SUITE_P(Stores, SiteOperations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// The database goes away and comes back: the client is declined meanwhile (and keeps its
// record), the log says why and the metrics say the store is down; a server started while
// the database is down waits for it.
TEST_F(AuthTest, DatabaseOutageDeclinesAndKeepsTheRecord) {
    if (!postgres().why_not().empty()) GTEST_SKIP() << postgres().why_not();
    const std::string store = postgres().fresh_database();
    ASSERT_FALSE(store.empty());
    world().generate();
    const std::string log = world().server_file("outage.log");
    auto server = std::make_unique<SiteServerProcess>(
        world().site_key_path(), kBank, world().server_file("sudatprk.ktd"), store,
        std::vector<std::string>{"--log-file", log, "--metrics", "127.0.0.2:9733"},
        world().server_file("outage.err"));
    ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    ASSERT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);

    ASSERT_TRUE(postgres().stop());
    EXPECT_EQ(world().authenticate(url_of(kBank)), kDeclined);
    std::size_t kept = 0;
    for (const SiteRecord& r : world().records()) kept += r.site_id == std::string(kBank.site_id);
    EXPECT_EQ(kept, 1u) << "the record is kept";
    const ToolRun ready =
        run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.2:9733/ready");
    EXPECT_EQ(ready.out, "503");
    ASSERT_TRUE(postgres().start());
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        back = world().authenticate(url_of(kBank)) == kAuthenticated;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back);
    server->stop();
    const ToolRun lines = run_command("grep -c 'error store_error .*reason=unavailable' " + log);
    EXPECT_NE(lines.out, "0\n") << run_command("cat " + log).out;

    // Started while the database is down: it waits, and is ready once the database is up.
    ASSERT_TRUE(postgres().stop());
    ToolProcess waiting;
    waiting.start(
        {VTAPA_TOOL_FILE, "site", "serve", "--key", world().site_key_path(), "--address",
         kBank.address, "--sudatprk", world().server_file("sudatprk.ktd"), "--store", store},
        world().server_file("waiting.err"));
    EXPECT_TRUE(waiting.wait_for_log("store-waiting", 500)) << waiting.log_text();
    EXPECT_EQ(waiting.log_text().find("listening on"), std::string::npos);
    ASSERT_TRUE(postgres().start());
    EXPECT_TRUE(waiting.wait_for_log("listening on", 1000)) << waiting.log_text();
    EXPECT_EQ(world().authenticate(url_of(kBank)), kAuthenticated);
}

// A database host that never answers, its packets lost (here a listener whose one place in
// its queue is taken, so the kernel drops every further SYN): opening the store gives up
// with libpq's "timeout expired", where it would wait out the kernel's minutes of tries
// (the server's start-up as much as this admin command, which opens it the same way).
TEST_F(AuthTest, ADatabaseHostThatNeverAnswersIsGivenUp) {
    const std::string host = "127.0.0.79";
    UniqueFd listener(listen_on(host, 5432, 0));
    ASSERT_TRUE(listener);
    UniqueFd queued(connect_from("127.0.0.1", host, 5432));
    ASSERT_TRUE(queued);
    const ToolRun count =
        run_command("timeout 60 " + std::string(VTAPA_TOOL_FILE) +
                    " site admin --store postgresql://vtapa@" + host + ":5432/site count 2>&1");
    EXPECT_NE(count.status, 124) << "still connecting after a minute";
    EXPECT_NE(count.status, 0);
    EXPECT_NE(count.out.find("timeout expired"), std::string::npos) << count.out;
}

}  // namespace
}  // namespace vtapa::test

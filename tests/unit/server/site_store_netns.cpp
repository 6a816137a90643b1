// SPDX-License-Identifier: Apache-2.0
// The store of registrations, the same cases against both homes — an SQLite file and a
// real PostgreSQL server started here: what goes in comes out after reopening, a store is
// bound to the site key it was made with, revoke and count and backup, and the check of
// every row. Then what only the SQLite file shows: its mode, its bytes, its own check.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "postgres_server.h"
#include "server/site_store.h"
#include "server/sqlite_store.h"
#include "test_support.h"

namespace vtapa {
namespace {

// The two keys differ, so a store made with one must be refused under the other.
const StoreKey kKey{1, 2, 3};
const StoreKey kOtherKey{3, 2, 1};
// Both identifiers are 38 characters, braces included. kA sorts before kB, and the tests that
// compare a sorted list or index into the problems found rely on that.
const std::string kA = "{AAAAAAAA-0000-4000-8000-000000000001}";
const std::string kB = "{BBBBBBBB-0000-4000-8000-000000000002}";

// A 2048-bit key with exponent 17, as the site keeps it: re-encoded.
const std::vector<std::uint8_t>& client_blob() {
    // Built on the first call and kept for the whole run, since generating a 2048-bit key is slow.
    // Every registration therefore carries the same public key, and rows differ only in identifier
    // and secret.
    static const std::vector<std::uint8_t> blob = [] {
        const std::uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        RsaKeyPtr key = generate_key_pair(2048, seed);
        std::vector<std::uint8_t> b;
        encode_public_blob(*key, b);
        return b;
    }();
    return blob;
}

// The time is a fixed number, so a test can compare it exactly after the row has been written and
// read back.
SiteRegistration registration(const std::string& id, const std::string& secret) {
    SiteRegistration r;
    r.client_id = id;
    r.public_blob = client_blob();
    r.secret = secret;
    r.registered_at = 1700000000;
    return r;
}

// The server starts on the first call, and only the PostgreSQL variant of the fixture makes one,
// so a run filtered to the SQLite cases never starts it. Later tests share the process and are
// kept apart by taking a fresh database each.
test::PostgresServer& postgres() {
    // Stopped and removed at the program's exit, after the last test.
    static test::PostgresServer server;
    return server;
}

enum class Home { kSqlite, kPostgres };

// Runs each TEST_P once per home. A test sees only spec_, which is a file path for SQLite or a
// database of the shared server for PostgreSQL, so the test bodies need not know which one they
// work on.
class SiteStoreTest : public ::testing::TestWithParam<Home> {
  protected:
    void SetUp() override {
        if (GetParam() == Home::kSqlite) {
            spec_ = dir_.file("site.db");
            return;
        }
        // A machine that cannot run the server skips these cases with the reason, while the SQLite
        // ones still run. Once the server is up, failing to get a database is a failure and not a
        // skip.
        if (!postgres().why_not().empty()) GTEST_SKIP() << postgres().why_not();
        spec_ = postgres().fresh_database();
        ASSERT_FALSE(spec_.empty());
    }
    // Each call within a test opens the same spec_, so a second one reaches what the first left
    // behind. A null key asks for a store that is bound to none.
    std::unique_ptr<SiteStore> open(const StoreKey* key, std::string& error) {
        return open_site_store(spec_, key, {2}, error);
    }

    test::TempDir dir_;
    std::string spec_;
};

TEST_P(SiteStoreTest, RegistrationsSurviveReopening) {
    const SiteRegistration a = registration(kA, "first secret, with blanks ~!");
    const SiteRegistration b = registration(kB, "second");
    std::string error;
    {
        // The block's end destroys this store, so what is found below was read from the file or
        // database and not from this object's memory.
        auto store = open(&kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(a));
        ASSERT_TRUE(store->add(b));
        EXPECT_FALSE(store->add(a)) << "an identifier is taken once";
    }
    auto store = open(&kKey, error);
    ASSERT_TRUE(store) << error;
    for (const SiteRegistration* want : {&a, &b}) {
        SiteRegistration got;
        ASSERT_EQ(store->find(want->client_id, got), StoreLookup::kFound);
        EXPECT_EQ(got.client_id, want->client_id);
        EXPECT_EQ(got.public_blob, want->public_blob);
        EXPECT_EQ(got.secret, want->secret);
        EXPECT_EQ(got.registered_at, want->registered_at);
    }
    SiteRegistration none;
    EXPECT_EQ(store->find("{CCCCCCCC-0000-4000-8000-000000000003}", none), StoreLookup::kMissing);
    // Identifiers are values, never part of the statement.
    EXPECT_EQ(store->find("x' OR '1'='1", none), StoreLookup::kMissing);

    // Still two: the second add of kA was refused without leaving a row.
    EXPECT_EQ(store->count(), 2u);
    std::vector<std::string> listed;
    EXPECT_TRUE(store->each_row([&](const StoredRow& r) {
        listed.push_back(r.client_id);
        return true;
    }));
    // The order in which each_row visits is not part of what is tested here, so the list is sorted
    // before comparing.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(store->remove(kA), StoreRemoval::kRemoved);
    EXPECT_EQ(store->remove(kA), StoreRemoval::kMissing);
    EXPECT_EQ(store->find(kA, none), StoreLookup::kMissing);
    EXPECT_EQ(store->count(), 1u);
}

// What another server or an admin command changes is seen by this store's next lookup
// (a lookup keeps no read open between uses), also while lookups run on several threads at
// once beside registrations being written.
TEST_P(SiteStoreTest, LookupsSeeWhatAnotherHandleChanged) {
    std::string error;
    auto server = open(&kKey, error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->add(registration(kA, "a")));
    auto admin = open(&kKey, error);
    ASSERT_TRUE(admin) << error;
    SiteRegistration got;
    ASSERT_EQ(server->find(kB, got), StoreLookup::kMissing);
    ASSERT_TRUE(admin->add(registration(kB, "b")));
    ASSERT_EQ(server->find(kB, got), StoreLookup::kFound);
    EXPECT_EQ(got.secret, "b");
    ASSERT_EQ(admin->remove(kB), StoreRemoval::kRemoved);
    EXPECT_EQ(server->find(kB, got), StoreLookup::kMissing) << "revoked, so unknown at once";

    std::atomic<int> wrong{0};
    std::vector<std::thread> lookups;
    for (int t = 0; t < 4; ++t)
        lookups.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                SiteRegistration r;
                if (server->find(kA, r) != StoreLookup::kFound || r.secret != "a") ++wrong;
            }
        });
    for (int i = 10; i < 20; ++i)
        EXPECT_TRUE(server->add(
            registration("{CCCCCCCC-0000-4000-8000-0000000000" + std::to_string(i) + "}", "c")));
    for (std::thread& t : lookups) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(admin->count(), 11u);
}

TEST_P(SiteStoreTest, IsBoundToTheSiteKeyItWasMadeWith) {
    std::string error;
    {
        auto store = open(&kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(registration(kA, "secret")));
    }
    EXPECT_FALSE(open(&kOtherKey, error));
    EXPECT_NE(error.find("belongs to another site key"), std::string::npos) << error;
    // Without a key the store opens for the raw operations, and binds to nothing.
    auto raw = open(nullptr, error);
    ASSERT_TRUE(raw) << error;
    SiteRegistration r;
    // The row exists, so the answer is kError and not kMissing: without a key its secret cannot be
    // opened.
    EXPECT_EQ(raw->find(kA, r), StoreLookup::kError);
    EXPECT_FALSE(raw->add(registration(kB, "x")));
    // The check takes the key as an argument, so it works on a store that was opened without one.
    EXPECT_TRUE(check_store_rows(*raw, kKey).empty());
    const auto problems = check_store_rows(*raw, kOtherKey);
    EXPECT_EQ(problems.size(), 2u) << "the key check and the row's secret";
}

TEST_P(SiteStoreTest, BackupIsAStoreOfItsOwn) {
    std::string error;
    auto store = open(&kKey, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->add(registration(kA, "alpha")));
    ASSERT_TRUE(store->add(registration(kB, "beta")));
    // An older backup is never overwritten.
    const std::string older = dir_.file("older.db");
    test::write_text(older, "an older backup");
    EXPECT_EQ(write_sqlite_backup(*store, older, error), -1);
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    const auto kept = test::read_all(older);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older backup");
    const std::string copy = dir_.file("backup.db");
    EXPECT_EQ(write_sqlite_backup(*store, copy, error), 2) << error;
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto restored = open_site_store(copy, &kKey, {1}, error);
    ASSERT_TRUE(restored) << error;
    SiteRegistration r;
    ASSERT_EQ(restored->find(kB, r), StoreLookup::kFound);
    EXPECT_EQ(r.secret, "beta");
    EXPECT_TRUE(check_store_rows(*restored, kKey).empty());
    EXPECT_FALSE(open_site_store(copy, &kOtherKey, {1}, error)) << "the copy keeps its binding";

    EXPECT_EQ(write_sqlite_backup(*store, dir_.file("no/such/folder/b.db"), error), -1);
    EXPECT_FALSE(error.empty());
}

// A restore puts the backup's rows in place of all others, in one step: what was revoked
// after the backup is back, what was registered after it is gone. The last-use columns go
// along with the rows.
TEST_P(SiteStoreTest, RestoreReplacesEveryRowWithTheBackups) {
    std::string error;
    auto store = open(&kKey, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->add(registration(kA, "alpha")));
    ASSERT_TRUE(store->record_uses({{kA, 1800000000, "feedface00000000"}}));
    const std::string copy = dir_.file("backup.db");
    ASSERT_EQ(write_sqlite_backup(*store, copy, error), 1) << error;
    ASSERT_EQ(store->remove(kA), StoreRemoval::kRemoved);
    ASSERT_TRUE(store->add(registration(kB, "beta")));

    StoreOptions read_only{1, false};
    auto backup = open_site_store(copy, nullptr, read_only, error);
    ASSERT_TRUE(backup) << error;
    std::vector<StoredRow> rows;
    ASSERT_TRUE(backup->each_row([&](const StoredRow& r) {
        rows.push_back(r);
        return true;
    }));
    bool failed = false;
    const auto check = backup->key_check(failed);
    ASSERT_TRUE(check);
    ASSERT_TRUE(store->replace_all(rows, {{"key-check", *check}}));
    SiteRegistration r;
    ASSERT_EQ(store->find(kA, r), StoreLookup::kFound);
    EXPECT_EQ(r.secret, "alpha");
    EXPECT_EQ(store->find(kB, r), StoreLookup::kMissing);
    const auto row = store->row(kA, failed);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->last_used_at, 1800000000);
    EXPECT_EQ(row->last_key, "feedface00000000");
    EXPECT_TRUE(check_store_rows(*store, kKey).empty());
}

// A rotation: a store of the old key opened with the new one and the old as previous is
// bound to both, and every secret is re-sealed under the new key, so that the new key alone
// opens it afterwards and the old key alone no longer does. A secret still sealed under the
// old key keeps the old key from being retired.
TEST_P(SiteStoreTest, RotationReSealsUnderTheNewKey) {
    std::string error;
    {
        auto store = open(&kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(registration(kA, "alpha")));
        ASSERT_TRUE(store->add(registration(kB, "beta")));
    }
    StoreOptions overlap{2, true, &kKey};
    EXPECT_FALSE(open_site_store(spec_, &kOtherKey, {2}, error)) << "without the previous key";
    {
        auto store = open_site_store(spec_, &kOtherKey, overlap, error);
        ASSERT_TRUE(store) << error;
        bool failed = false;
        EXPECT_TRUE(store->meta("previous-key-check", failed));
        SiteRegistration r;
        ASSERT_EQ(store->find(kA, r), StoreLookup::kFound);
        EXPECT_EQ(r.secret, "alpha");
    }
    EXPECT_FALSE(open(&kKey, error)) << "the old key alone is retired";
    EXPECT_TRUE(check_store_rows(*open(nullptr, error), kOtherKey).empty());

    // A secret put back under the old key (as a server that still had only the old key
    // would have sealed it) keeps the old key from being retired until it is re-sealed.
    {
        auto raw = open(nullptr, error);
        ASSERT_TRUE(raw) << error;
        bool failed = false;
        const auto now = raw->row(kB, failed);
        ASSERT_TRUE(now);
        const StoreSealer old(kKey);
        ASSERT_TRUE(raw->reseal(kB, now->sealed_secret, old.seal(kB, "beta")));
    }
    EXPECT_FALSE(open_site_store(spec_, &kOtherKey, {2}, error));
    EXPECT_NE(error.find("still sealed under the previous site key"), std::string::npos) << error;
    ASSERT_TRUE(open_site_store(spec_, &kOtherKey, overlap, error)) << error;
    auto retired = open_site_store(spec_, &kOtherKey, {2}, error);
    ASSERT_TRUE(retired) << error;
    bool failed = false;
    EXPECT_FALSE(retired->meta("previous-key-check", failed)) << "the binding names one key";
    SiteRegistration r;
    EXPECT_EQ(retired->find(kB, r), StoreLookup::kFound);
}

// Only the server and restore make a store: opening without create needs one that is there.
TEST_P(SiteStoreTest, OpeningWithoutCreateNeedsAStore) {
    if (GetParam() == Home::kPostgres) {
        std::string error;
        // A fresh database has no tables: not a store until the server makes them.
        EXPECT_FALSE(open_site_store(spec_, nullptr, {1, false}, error));
        EXPECT_TRUE(open(&kKey, error)) << error;
        EXPECT_TRUE(open_site_store(spec_, nullptr, {1, false}, error)) << error;
        return;
    }
    std::string error;
    EXPECT_FALSE(open_site_store(spec_, nullptr, {1, false}, error));
    EXPECT_NE(error.find("there is no store"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(spec_)) << "nothing was made";
    test::write_text(spec_, "");
    EXPECT_FALSE(open_site_store(spec_, nullptr, {1, false}, error)) << "an empty file";
    EXPECT_NE(error.find("is not a store"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Homes, SiteStoreTest, ::testing::Values(Home::kSqlite, Home::kPostgres),
                         [](const auto& info) {
                             return info.param == Home::kSqlite ? "Sqlite" : "Postgres";
                         });

// ---- what only the SQLite file shows ----

void sql(const std::string& path, const std::string& statement) {
    // Opens a connection of its own, past SiteStore, to change rows in ways the store would not.
    // The ASSERT leaves only this helper, not the test that called it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(SqliteStore, FileIsPrivateAndHoldsNoSecretInTheClear) {
    test::TempDir dir;
    const std::string path = dir.file("site.db");
    // SQLite takes an empty file for a new database, so the store opens it, and the loose mode set
    // next has to be tightened.
    test::write_text(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::string error;
    {
        auto store = open_site_store(path, &kKey, {}, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(registration(kA, "unmistakable-secret-text")));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is made private too";
    // SQLite may remove the -wal file when the last connection closes. The stream then reads as
    // empty and the check passes.
    for (const char* file : {"site.db", "site.db-wal"}) {
        std::ifstream in(dir.file(file), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find("unmistakable-secret-text"), std::string::npos) << file;
    }
}

TEST(SqliteStore, RowsThatDoNotBelongAreFound) {
    test::TempDir dir;
    const std::string path = dir.file("site.db");
    std::string error;
    auto store = open_site_store(path, &kKey, {}, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->add(registration(kA, "alpha")));
    ASSERT_TRUE(store->add(registration(kB, "beta")));
    // A sealed secret moved to another row does not open there; a key stored as sent (a
    // long-form length the encoder never writes) is not ours.
    sql(path,
        "UPDATE registrations SET secret = (SELECT secret FROM registrations WHERE "
        "client_id = '" +
            kA + "') WHERE client_id = '" + kB + "'");
    SiteRegistration r;
    // The row for kB now holds the secret sealed for kA. The lookup must fail rather than hand out
    // another client's secret.
    EXPECT_EQ(store->find(kB, r), StoreLookup::kError);
    EXPECT_EQ(store->find(kA, r), StoreLookup::kFound);
    std::string hex;
    for (std::uint8_t c : client_blob()) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    // 02 82 01 01 00 <256 bytes> written as 02 83 00 01 01 00 ...: the same key, another form.
    const std::size_t at = hex.find("0282010100");
    ASSERT_NE(at, std::string::npos);
    // Ten hex digits (5 bytes) give way to twelve (6 bytes). The length reads 0x0101 = 257 in both
    // forms: the leading 00 and 256 bytes of modulus.
    std::string odd = hex.substr(0, at) + "028300010100" + hex.substr(at + 10);
    sql(path,
        "UPDATE registrations SET public_key = X'" + odd + "' WHERE client_id = '" + kA + "'");
    const auto problems = check_store_rows(*store, kKey);
    // One problem for each row: the key's form in kA, the moved secret in kB. The lines below
    // expect them in that order.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find(kA), std::string::npos);
    EXPECT_NE(problems[1].find(kB), std::string::npos);
}

TEST(SqliteStore, RefusesWhatIsNotAStoreOrFailsItsCheck) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(open_site_store(dir.path(), &kKey, {}, error));
    EXPECT_FALSE(error.empty());
    const std::string junk = dir.file("junk.db");
    // A full page's worth of bytes, but without the header that marks an SQLite database.
    test::write_text(junk, std::string(4096, 'j'));
    EXPECT_FALSE(open_site_store(junk, &kKey, {}, error));

    // A store whose table pages are damaged opens in SQLite but fails quick_check.
    const std::string path = dir.file("damaged.db");
    {
        auto store = open_site_store(path, &kKey, {}, error);
        ASSERT_TRUE(store) << error;
        // The identifiers end in 1000 to 1049, so no add meets one already taken.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(store->add(
                registration(kA.substr(0, 30) + std::to_string(1000 + i) + "}", "secret")));
    }
    // Moves everything from the write-ahead log into the main file and leaves WAL mode. Otherwise
    // an intact copy of the page in the log could hide the damage. The store is closed by now, as
    // changing the journal mode needs the database to itself.
    sql(path, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // The first page stays whole, so SQLite still recognises the file and its schema. The 12
        // bytes cover the b-tree page header, whose first byte, 0xA5, is no valid page type.
        f.seekp(4096);  // the header of the second page: the registrations' b-tree
        const std::string garbage(12, '\xA5');
        f.write(garbage.data(), std::streamsize(garbage.size()));
    }
    EXPECT_FALSE(open_site_store(path, &kKey, {}, error));
    EXPECT_NE(error.find("fails its check"), std::string::npos) << error;
}

}  // namespace
}  // namespace vtapa

// The store of registrations: what goes in comes out after the file is reopened, the file
// is private to its owner, and the secrets in it do not show in its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "server/site_store.h"
#include "test_support.h"

namespace vtapa {
namespace {

// Builds a registration whose blob ends in the length of the identifier. The braced identifiers
// used here have 38 characters, so that byte is 0x26 for each of them; rows are told apart by
// identifier and secret, not by blob.
SiteRegistration registration(const std::string& id, const std::string& secret) {
    SiteRegistration r;
    r.client_id = id;
    r.public_blob = {0x30, 0x82, 0x01, 0x20, std::uint8_t(id.size())};
    r.secret = secret;
    r.registered_at = 1700000000;
    return r;
}

const StoreKey kKey{1, 2, 3};
const StoreKey kOtherKey{3, 2, 1};

TEST(SiteStore, RegistrationsSurviveReopening) {
    test::TempDir dir;
    const std::string path = dir.file("site.db");
    const SiteRegistration a =
        registration("{AAAAAAAA-0000-4000-8000-000000000001}", "first secret, with blanks ~!");
    const SiteRegistration b = registration("{BBBBBBBB-0000-4000-8000-000000000002}", "second");
    std::string error;
    {
        // The inner block ends this store's life before the file is opened again, so the lookups
        // further down work on what reached the file.
        auto store = SiteStore::open(path, kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(a));
        ASSERT_TRUE(store->add(b));
        EXPECT_FALSE(store->add(a)) << "an identifier is taken once";
    }
    auto store = SiteStore::open(path, kKey, error);
    ASSERT_TRUE(store) << error;
    // These comparisons also show that the refused second add of a left both rows as they were.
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
}

TEST(SiteStore, FileIsPrivateAndHoldsNoSecretInTheClear) {
    test::TempDir dir;
    const std::string path = dir.file("site.db");
    test::write_text(path, "");
    // Set by chmod because the mode a new file gets depends on the umask. Opening therefore has to
    // narrow an existing file from 0644 to 0600, and has to accept an empty file as a new store.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string secret = "a secret nobody may read in the file";
    std::string error;
    {
        auto store = SiteStore::open(path, kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(registration("{AAAAAAAA-0000-4000-8000-000000000001}", secret)));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto bytes = test::read_all(path);
    // std::search returns the end of the range when the secret's bytes occur nowhere in a row.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end());

    const std::string fresh = dir.file("fresh.db");
    // Here open creates the file itself. The returned store is a temporary, gone before the mode
    // is read.
    ASSERT_TRUE(SiteStore::open(fresh, kKey, error)) << error;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SiteStore, SecretsOpenOnlyWithTheirKeyAndRow) {
    test::TempDir dir;
    const std::string path = dir.file("site.db");
    const std::string id = "{AAAAAAAA-0000-4000-8000-000000000001}";
    std::string error;
    {
        auto store = SiteStore::open(path, kKey, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->add(registration(id, "secret")));
    }
    {
        auto store = SiteStore::open(path, kOtherKey, error);
        // A different key does not stop the open; it shows when a row is looked up, as kError
        // rather than kMissing, because the row exists.
        ASSERT_TRUE(store) << error;
        SiteRegistration r;
        EXPECT_EQ(store->find(id, r), StoreLookup::kError);
        EXPECT_TRUE(r.secret.empty());
    }
    // A sealed secret moved to another row does not open there.
    auto store = SiteStore::open(path, kKey, error);
    ASSERT_TRUE(store);
    const std::string other = "{BBBBBBBB-0000-4000-8000-000000000002}";
    ASSERT_TRUE(store->add(registration(other, "other")));
    sqlite3* db = nullptr;
    // A second connection changes the row behind the open store, so the lookup below must read the
    // file's present content.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "UPDATE registrations SET secret = (SELECT secret FROM registrations "
        "WHERE client_id = '" +
        id + "') WHERE client_id = '" + other + "'";
    // EXPECT instead of ASSERT, so that the connection is closed even after a failure. SQLITE_OK
    // would also come back if no row matched; the kError below shows that the row did change.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    SiteRegistration r;
    EXPECT_EQ(store->find(other, r), StoreLookup::kError);
    // The same sealed bytes still open in their own row, so the failure above comes from the row
    // and not from the key.
    EXPECT_EQ(store->find(id, r), StoreLookup::kFound);
}

TEST(SiteStore, RefusesWhatIsNotAStore) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(SiteStore::open(dir.path(), kKey, error));
    EXPECT_FALSE(error.empty());
    const std::string junk = dir.file("junk.db");
    // Unlike the empty file accepted earlier, this one has content, and it does not begin with an
    // SQLite header.
    test::write_text(junk, std::string(4096, 'j'));
    EXPECT_FALSE(SiteStore::open(junk, kKey, error));
}

}  // namespace
}  // namespace vtapa

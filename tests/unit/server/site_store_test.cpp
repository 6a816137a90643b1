// SPDX-License-Identifier: Apache-2.0
// What a store name names: the libpq forms are PostgreSQL, other schemes are
// refused rather than taken for a file name, and anything else is an SQLite file.
#include <gtest/gtest.h>

#include <string>

#include "server/site_store.h"

namespace vtapa {
namespace {

TEST(StoreKind, LibpqFormsArePostgresOtherSchemesAreRefused) {
    const struct {
        const char* store;
        StoreKind kind;
    } cases[] = {
        {"postgresql://vtapa@db.example/site", StoreKind::kPostgres},
        {"postgres:///site?host=/run/postgresql", StoreKind::kPostgres},
        {"host=db.example dbname=site user=vtapa", StoreKind::kPostgres},
        {"dbname = site", StoreKind::kPostgres},
        {"service=vtapa-site", StoreKind::kPostgres},
        {"/var/lib/vtapa-site/site.db", StoreKind::kSqlite},
        {"site.db", StoreKind::kSqlite},
        {"./host=odd.db", StoreKind::kSqlite},
        {"backups/2026-01-02T03:04:05Z.db", StoreKind::kSqlite},
        {"sqlite:///var/lib/site.db", StoreKind::kUnknown},
        {"mysql://db/site", StoreKind::kUnknown},
        {"file:site.db", StoreKind::kUnknown},
        {"hots=db dbname=site", StoreKind::kUnknown},  // a misspelt keyword is no file name
        {"", StoreKind::kUnknown},
    };
    for (const auto& c : cases) EXPECT_EQ(store_kind(c.store), c.kind) << c.store;
    std::string error;
    EXPECT_FALSE(open_site_store("sqlite:///tmp/x.db", nullptr, {}, error));
    EXPECT_NE(error.find("not a store"), std::string::npos) << error;
}

}  // namespace
}  // namespace vtapa

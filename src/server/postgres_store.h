// SPDX-License-Identifier: Apache-2.0
// The registrations in a PostgreSQL database (libpq), with the rows of the SQLite store, so
// that several site servers on several machines share them. Each add() is one INSERT in
// its own transaction: it returns once PostgreSQL reports the commit.
#pragma once

#include <memory>
#include <string>

#include "server/site_store.h"

namespace vtapa {

// Connects with the libpq URI conninfo ("postgresql://USER@HOST:PORT/DB?..."), making up to
// options.connections connections, and creates the tables when missing (under an advisory
// lock, so two servers starting at once do not race). Null with error set on failure.
std::unique_ptr<SiteStore> open_postgres_store(const std::string& conninfo,
                                               const StoreOptions& options, std::string& error);

}  // namespace vtapa

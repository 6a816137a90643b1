// SPDX-License-Identifier: Apache-2.0
// The registrations in one SQLite file (WAL, synchronous commits): the embedded default.
#pragma once

#include <memory>
#include <string>

#include "server/site_store.h"

namespace vtapa {

// Opens path, creating it (mode 0600) with its tables when missing and create; an existing
// file is made 0600 as well. Without create, a missing file or one without the tables is
// refused. Null with error set on failure.
std::unique_ptr<SiteStore> open_sqlite_store(const std::string& path, bool create,
                                             std::string& error);

// Copies every row and the key-check value of from into a new SQLite store at path (the
// backup format of either store; `serve --store path` opens it as it is). The copy is made
// in a temporary file beside path, mode 0600, flushed and put in place only when nothing is at
// path: an existing file is never replaced. The number of rows copied, or -1 with error set.
long long write_sqlite_backup(SiteStore& from, const std::string& path, std::string& error);

}  // namespace vtapa

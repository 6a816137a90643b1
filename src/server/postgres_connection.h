// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL connection as both of the server's readers open it (the store's pool,
// postgres_store.h, and the event loops' own, postgres_lookups.h), and libpq's objects owned.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace vtapa {

struct PostgresConnFree {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PostgresConnPtr = std::unique_ptr<PGconn, PostgresConnFree>;
struct PostgresResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PostgresResultPtr = std::unique_ptr<PGresult, PostgresResultFree>;

// Connects to what conninfo (a URI or libpq's key=value form) names; check PQstatus. A host
// that never answers (its packets dropped) would hold the caller for as long as the kernel
// tries, two minutes and more per address, so an attempt gives up after a bounded time unless
// conninfo's connect_timeout or PGCONNECT_TIMEOUT says otherwise. PQreset keeps the bound.
PostgresConnPtr connect_postgres(const std::string& conninfo);

}  // namespace vtapa

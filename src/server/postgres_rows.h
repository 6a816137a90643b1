// SPDX-License-Identifier: Apache-2.0
// What every reader of the PostgreSQL registrations shares: the query of one client's row,
// the binary result format it is asked in, and the decoding of a row of that result (text as
// its bytes, bytea as its bytes, bigint as 8 bytes big-endian). The store (postgres_store.h)
// and the event loops' own lookups (postgres_lookups.h) both read rows this way.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/site_store.h"

namespace vtapa {

// libpq's format codes of parameters and results.
inline constexpr int kPostgresText = 0;
inline constexpr int kPostgresBinary = 1;

// The row columns in the order read_postgres_row takes them, ready for a FROM clause.
#define VTAPA_POSTGRES_ROW_COLUMNS \
    "SELECT client_id, public_key, secret, registered_at, last_used_at, last_key FROM "
inline constexpr const char* kPostgresRowColumns = VTAPA_POSTGRES_ROW_COLUMNS;
// One client's row; its one parameter ($1, text) is the client identifier.
inline constexpr const char* kPostgresRowQuery =
    VTAPA_POSTGRES_ROW_COLUMNS "registrations WHERE client_id = $1";
#undef VTAPA_POSTGRES_ROW_COLUMNS

std::vector<std::uint8_t> postgres_field_bytes(const PGresult* r, int row, int col);
// An int8 field; 0 when it is not 8 bytes long.
std::int64_t postgres_field_int8(const PGresult* r, int row, int col);
// Row `row` of a binary result of the row columns.
StoredRow read_postgres_row(const PGresult* r, int row);
// A libpq message without its trailing newlines and spaces.
std::string postgres_trimmed(const char* message);

}  // namespace vtapa

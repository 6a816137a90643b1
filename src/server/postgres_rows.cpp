// SPDX-License-Identifier: Apache-2.0
#include "server/postgres_rows.h"

namespace vtapa {

// Copies fields out of a libpq result into values of their own, so a StoredRow outlives the
// PGresult it was read from; a NULL field has length 0 and comes out empty, or as 0 for a number.
std::vector<std::uint8_t> postgres_field_bytes(const PGresult* r, int row, int col) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, col));
    return std::vector<std::uint8_t>(p, p + PQgetlength(r, row, col));
}

std::int64_t postgres_field_int8(const PGresult* r, int row, int col) {
    if (PQgetlength(r, row, col) != 8) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, col));
    // Most significant byte first: six zero bytes followed by 01 02 give 1 << 8 | 2 = 258, and
    // eight FF bytes give -1.
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return std::int64_t(v);
}

StoredRow read_postgres_row(const PGresult* r, int row) {
    StoredRow out;
    // Columns go by position, so this order changes only together with kPostgresRowColumns.
    const std::vector<std::uint8_t> id = postgres_field_bytes(r, row, 0);
    out.client_id.assign(id.begin(), id.end());
    out.public_blob = postgres_field_bytes(r, row, 1);
    out.sealed_secret = postgres_field_bytes(r, row, 2);
    out.registered_at = postgres_field_int8(r, row, 3);
    out.last_used_at = postgres_field_int8(r, row, 4);
    const std::vector<std::uint8_t> key = postgres_field_bytes(r, row, 5);
    out.last_key.assign(key.begin(), key.end());
    return out;
}

std::string postgres_trimmed(const char* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace vtapa

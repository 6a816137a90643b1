// SPDX-License-Identifier: Apache-2.0
#include "server/postgres_connection.h"

#include <cstdlib>

namespace vtapa {
namespace {

// Seconds per host address: a database answers within this unless it is down or cut off.
constexpr const char* kConnectTimeoutSeconds = "10";

}  // namespace

PostgresConnPtr connect_postgres(const std::string& conninfo) {
    // libpq takes the last of repeated keywords, and conninfo's own come after the array's
    // entries before it: so the bound here is only a default.
    const char* env = std::getenv("PGCONNECT_TIMEOUT");
    const bool bounded_already = env && *env;
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, conninfo.c_str(), nullptr};
    const int first = bounded_already ? 1 : 0;
    return PostgresConnPtr(PQconnectdbParams(keywords + first, values + first, 1));
}

}  // namespace vtapa

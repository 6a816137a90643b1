// SPDX-License-Identifier: Apache-2.0
// A real PostgreSQL server for the tests, made fresh in a temporary folder: initdb and
// pg_ctl of the Debian package, listening on a socket in that folder only (no TCP port), run
// as the unprivileged user "nobody" when the tests run as root. Stopped and removed with
// the object.
#pragma once

#include <string>

#include "test_support.h"

namespace vtapa::test {

class PostgresServer {
  public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty when the server runs; else why it does not (the tests then skip).
    const std::string& why_not() const { return why_; }
    // A new, empty database; its libpq URI, empty when it cannot be made.
    std::string fresh_database();
    // The URI of database name.
    std::string uri(const std::string& name) const;
    // Stops the server and starts it again, on the same folder and socket, for the tests of a
    // database that goes away; true when it did. kFast cuts the connections after telling
    // them why; kImmediate kills the server's processes at once, as a crash would (the next
    // start recovers).
    enum class Shutdown { kFast, kImmediate };
    bool stop(Shutdown how = Shutdown::kFast);
    // Runs sql on the database at database_uri in a psql of its own, in the background: it
    // ends with its statements, or with the server.
    void run_in_background(const std::string& database_uri, const std::string& sql) const;
    // Whether sql on the database at database_uri answers exactly expected (psql's unaligned
    // text: one line per row, columns split by "|").
    bool answers(const std::string& database_uri, const std::string& sql,
                 const std::string& expected) const;
    bool start();

  private:
    // Runs command (a shell line) as the server's user; its exit status.
    int run(const std::string& command) const;

    TempDir dir_;
    std::string bin_;
    std::string why_;
    bool as_nobody_ = false;
    bool started_ = false;
    int databases_ = 0;
};

}  // namespace vtapa::test

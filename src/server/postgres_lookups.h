// SPDX-License-Identifier: Apache-2.0
// One event loop's lookups of registrations on PostgreSQL connections of its own, so that
// message 1 of an authentication holds no thread while the database answers: the query goes
// out on libpq's asynchronous interface (a nonblocking connection, one unnamed statement,
// the row in binary as postgres_rows.h reads it), the loop watches the connection's socket,
// and the row comes back on the loop's thread. A lookup that finds every connection busy
// waits in the loop's queue for the first to come free.
//
// A connection is opened on a worker (opening may wait for a host name and the database's
// start-up, which the loop must never do) and handed to the loop; one that is lost is
// opened again a little later the same way. An idle connection is watched too, so that one
// the database closed (a restart) is dropped before a lookup would go out on it. While a
// loop has no connection open (ready() is false) or many lookups wait, its lookups take the
// workers' path (SiteStore::find), which reconnects by itself. Everything but the opening is done
// on the loop's thread.
#pragma once

#include <libpq-fe.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/fair_pool.h"
#include "server/site_store.h"
#include "web/event_loop.h"

namespace vtapa {

class PostgresLookups {
  public:
    // Called on the loop's thread with what the lookup fetched. A connection lost during
    // the lookup gives kError of kind kUnavailable with libpq's words.
    using Done = std::function<void(FetchedRow&)>;

    // connections connections to the database conninfo names, opened through pool's
    // workers; nothing is opened before start().
    PostgresLookups(asio::io_context& io, FairPool& pool, std::string conninfo,
                    unsigned connections);
    ~PostgresLookups();  // closes the connections; lookups waiting are dropped unanswered
    PostgresLookups(const PostgresLookups&) = delete;
    PostgresLookups& operator=(const PostgresLookups&) = delete;

    // Opens the connections (on the workers). On the loop's thread from here on.
    void start();
    // Whether a connection is open: a lookup given now is answered on this loop.
    bool ready() const;
    // Whether a lookup should be given now: a connection is open and the lookups waiting for
    // one are few. Beyond that they take the workers' path, whose queue is bounded
    // (max-queued-messages), so that a database that stops answering does not gather every
    // connection's lookup on the loops.
    bool takes_more() const;
    // Looks client_id's row up; done runs on the loop's thread, never inside this call.
    void find(std::string client_id, Done done);

  private:
    struct Connection;
    struct Waiting {
        std::string client_id;
        Done done;
    };

    void open(Connection& c);
    void opened(Connection& c, PGconn* conn);
    void reopen_later(Connection& c);
    void send(Connection& c, std::string client_id, Done done);
    void flush(Connection& c);
    void watch(Connection& c);
    void readable(Connection& c);
    void finish(Connection& c);
    void lost(Connection& c);
    void answer(Done done, FetchedRow fetched);

    asio::io_context& io_;
    FairPool& pool_;
    std::string conninfo_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::deque<Waiting> waiting_;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A connection's life: closed -> opening (a worker runs PQconnectdb) -> open and idle (its
// socket watched for reading, which on an idle connection means the database closed it or
// sent a notice) -> busy (one lookup sent, PQflush until it is out, PQconsumeInput as the
// socket turns readable until PQgetResult gives the end) -> idle again, or lost (closed, and
// opened again after kReopenAfter). Waits of a connection that was lost meanwhile find its
// generation changed and do nothing.
#include "server/postgres_lookups.h"

#include <cstring>
#include <optional>
#include <utility>

#include "server/postgres_connection.h"
#include "server/postgres_rows.h"

namespace vtapa {

namespace {

// A lost connection, or one that did not open, is tried again this much later.
constexpr auto kReopenAfter = std::chrono::seconds(1);
// The most lookups that wait on a loop for its connections (see takes_more).
constexpr std::size_t kMostWaiting = 256;
// The pool's source for the openings: no peer's address (0.0.0.0 is never one).
constexpr std::uint32_t kOpeningSource = 0;

using ConnPtr = PostgresConnPtr;
using ResultPtr = PostgresResultPtr;

FetchedRow unavailable(std::string why) {
    FetchedRow f;
    f.result = StoreLookup::kError;
    f.error = {StoreFailure::kUnavailable,
               why.empty() ? std::string("the connection to the database was lost") : why};
    return f;
}

// The lookup's answer from its result, as the store's row() gives it.
FetchedRow fetched_from(const PGresult* r) {
    FetchedRow f;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQnfields(r) == 6) {
        f.result = PQntuples(r) == 0 ? StoreLookup::kMissing : StoreLookup::kFound;
        if (f.result == StoreLookup::kFound) f.row = read_postgres_row(r, 0);
        return f;
    }
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // Class 08: connection exceptions; 57P: the server is shutting down.
    const bool lost =
        state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0);
    std::string why = postgres_trimmed(PQresultErrorMessage(r));
    if (lost || why.empty()) return unavailable(why);
    f.error = {StoreFailure::kFailed, why};
    return f;
}

}  // namespace

struct PostgresLookups::Connection {
    explicit Connection(asio::io_context& io) : reopen(io) {}

    ConnPtr conn;
    std::optional<asio::posix::stream_descriptor> socket;  // on PQsocket(conn), not owning it
    asio::steady_timer reopen;
    unsigned generation = 0;  // moves on as the connection is lost
    bool opening = false;
    bool busy = false;      // a lookup is out
    bool writing = false;   // a wait for room to send is out
    bool finished = false;  // the lookup's result is in; its end (a null result) is not
    Done done;
    FetchedRow fetched;
};

PostgresLookups::PostgresLookups(asio::io_context& io, FairPool& pool, std::string conninfo,
                                 unsigned connections)
    : io_(io), pool_(pool), conninfo_(std::move(conninfo)) {
    for (unsigned i = 0; i < connections; ++i)
        connections_.push_back(std::make_unique<Connection>(io));
}

PostgresLookups::~PostgresLookups() {
    for (auto& c : connections_) {
        // libpq owns the descriptor: the socket object lets go of it before PQfinish closes it.
        if (c->socket) c->socket->release();
        c->socket.reset();
        c->conn.reset();
    }
}

void PostgresLookups::start() {
    for (auto& c : connections_) open(*c);
}

bool PostgresLookups::ready() const {
    for (const auto& c : connections_)
        if (c->conn) return true;
    return false;
}

bool PostgresLookups::takes_more() const {
    return waiting_.size() < kMostWaiting && ready();
}

void PostgresLookups::open(Connection& c) {
    if (c.opening || c.conn) return;
    c.opening = true;
    const bool queued = pool_.submit(kOpeningSource, [this, &c, conninfo = conninfo_] {
        ConnPtr conn = connect_postgres(conninfo);
        if (conn && (PQstatus(conn.get()) != CONNECTION_OK || PQsetnonblocking(conn.get(), 1) != 0))
            conn.reset();
        // Run by the loop (or closed with the handler, when the loop has stopped).
        asio::post(io_,
                   [this, &c, conn = std::move(conn)]() mutable { opened(c, conn.release()); });
    });
    if (!queued) {
        c.opening = false;
        reopen_later(c);
    }
}

void PostgresLookups::opened(Connection& c, PGconn* raw) {
    ConnPtr conn(raw);
    c.opening = false;
    if (!conn) {
        reopen_later(c);
        return;
    }
    // Notices are not the operator's business.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    std::error_code ec;
    c.socket.emplace(io_);
    c.socket->assign(PQsocket(conn.get()), ec);
    if (ec) {
        c.socket.reset();
        reopen_later(c);
        return;
    }
    c.conn = std::move(conn);
    watch(c);
    if (!waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        send(c, std::move(next.client_id), std::move(next.done));
    }
}

void PostgresLookups::reopen_later(Connection& c) {
    c.reopen.expires_after(kReopenAfter);
    c.reopen.async_wait([this, &c](const std::error_code& ec) {
        if (!ec) open(c);
    });
}

void PostgresLookups::find(std::string client_id, Done done) {
    Connection* open_one = nullptr;
    for (auto& c : connections_) {
        if (!c->conn) continue;
        if (!c->busy) {
            send(*c, std::move(client_id), std::move(done));
            return;
        }
        open_one = c.get();
    }
    if (!open_one) {
        answer(std::move(done), unavailable("no connection to the database is open"));
        return;
    }
    waiting_.push_back({std::move(client_id), std::move(done)});
}

void PostgresLookups::send(Connection& c, std::string client_id, Done done) {
    const char* values[] = {client_id.c_str()};
    const int lengths[] = {0};
    const int formats[] = {kPostgresText};
    c.busy = true;
    c.finished = false;
    c.done = std::move(done);
    c.fetched = FetchedRow{};
    if (!PQsendQueryParams(c.conn.get(), kPostgresRowQuery, 1, nullptr, values, lengths, formats,
                           kPostgresBinary)) {
        lost(c);
        return;
    }
    flush(c);
}

// Sends what libpq holds of the query; waits for room when the socket takes no more now.
void PostgresLookups::flush(Connection& c) {
    const int left = PQflush(c.conn.get());
    if (left < 0) {
        lost(c);
        return;
    }
    if (left == 0 || c.writing) return;
    c.writing = true;
    c.socket->async_wait(asio::posix::stream_descriptor::wait_write,
                         [this, &c, generation = c.generation](const std::error_code& ec) {
                             if (generation != c.generation) return;
                             c.writing = false;
                             if (ec) {
                                 lost(c);
                                 return;
                             }
                             flush(c);
                         });
}

// The socket is watched for reading as long as the connection is open: the answer of a
// lookup, or the database's end of an idle connection.
void PostgresLookups::watch(Connection& c) {
    c.socket->async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, &c, generation = c.generation](const std::error_code& ec) {
                             if (generation != c.generation) return;
                             if (ec) {
                                 lost(c);
                                 return;
                             }
                             readable(c);
                         });
}

void PostgresLookups::readable(Connection& c) {
    PGconn* conn = c.conn.get();
    if (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) {
        lost(c);
        return;
    }
    // The query may not have gone out whole yet: reading can make room to write.
    if (c.busy && PQflush(conn) < 0) {
        lost(c);
        return;
    }
    while (c.busy && !PQisBusy(conn)) {
        ResultPtr r(PQgetResult(conn));
        if (!r) {
            // The next lookup may go out on the connection now, and lose it.
            finish(c);
            if (!c.conn) return;
            break;
        }
        if (!c.finished) c.fetched = fetched_from(r.get());
        c.finished = true;
    }
    if (PQstatus(c.conn.get()) != CONNECTION_OK) {
        lost(c);
        return;
    }
    watch(c);
}

// The lookup's end: answered, and the connection takes the next waiting lookup.
void PostgresLookups::finish(Connection& c) {
    c.busy = false;
    if (!c.finished) c.fetched = unavailable(postgres_trimmed(PQerrorMessage(c.conn.get())));
    answer(std::move(c.done), std::move(c.fetched));
    c.done = nullptr;
    if (!waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        send(c, std::move(next.client_id), std::move(next.done));
    }
}

// A lookup out on the connection fails as unavailable, with libpq's words; the connection
// is closed and opened again later. Lookups waiting for a connection fail too when none is
// left open (the loop's next lookups take the workers' path meanwhile).
void PostgresLookups::lost(Connection& c) {
    const std::string why = c.conn ? postgres_trimmed(PQerrorMessage(c.conn.get())) : "";
    ++c.generation;
    if (c.socket) c.socket->release();
    c.socket.reset();
    c.conn.reset();
    c.writing = false;
    if (c.busy) {
        c.busy = false;
        answer(std::move(c.done), unavailable(why));
        c.done = nullptr;
    }
    if (!ready()) {
        while (!waiting_.empty()) {
            answer(std::move(waiting_.front().done), unavailable(why));
            waiting_.pop_front();
        }
    }
    reopen_later(c);
}

// Never inside the caller's own call: the answer runs from the loop's queue.
void PostgresLookups::answer(Done done, FetchedRow fetched) {
    asio::post(io_,
               [done = std::move(done), fetched = std::move(fetched)]() mutable { done(fetched); });
}

}  // namespace vtapa

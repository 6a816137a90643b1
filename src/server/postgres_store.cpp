// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL home of the registrations:
//
//   registrations(client_id text PRIMARY KEY, public_key bytea NOT NULL,
//                 secret bytea NOT NULL, registered_at bigint NOT NULL)
//   store_meta(name text PRIMARY KEY, value bytea NOT NULL)
//
// Parameters go out as text (identifiers, numbers) or binary (bytea); results come back in
// binary: text as its bytes, bytea as its bytes, bigint as 8 bytes big-endian.
#include "server/postgres_store.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "server/postgres_connection.h"
#include "server/postgres_rows.h"

namespace vtapa {

namespace {

// Keeps the registrations and the store's metadata in PostgreSQL, on a pool of connections opened
// up front. open_postgres_store fills the pool, sets up the tables and only then hands the store
// out. Single statements mostly go through query(), which leases a connection and may repeat a
// read; changes of several rows go through in_transaction(), which holds one lease from BEGIN to
// COMMIT. ok() and failed() turn libpq's reports into the store error, either unavailable or
// failed. The mutex guards the list of free connections and the text of the last loss; a leased
// connection is used without it.
constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr int kBinary = kPostgresBinary;
constexpr int kText = kPostgresText;
// Any number of our own: servers that set up the tables at once take it in turn.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(7033034)";
// Two statements in one string, which PQexec accepts and PQexecParams does not. IF NOT EXISTS
// leaves a table that is already there as it is, so a column added here has to go into
// kAddedColumns as well.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registrations ("
    " client_id text PRIMARY KEY NOT NULL,"
    " public_key bytea NOT NULL,"
    " secret bytea NOT NULL,"
    " registered_at bigint NOT NULL,"
    " last_used_at bigint NOT NULL DEFAULT 0,"
    " last_key text NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS store_meta ("
    " name text PRIMARY KEY NOT NULL,"
    " value bytea NOT NULL)";
// The columns added since the first stores were made, for a database that lacks them.
constexpr const char* kAddedColumns =
    "ALTER TABLE IF EXISTS registrations"
    " ADD COLUMN IF NOT EXISTS last_used_at bigint NOT NULL DEFAULT 0,"
    " ADD COLUMN IF NOT EXISTS last_key text NOT NULL DEFAULT ''";
// The longest a call waits in take() for a connection to be given back; after that take() gives
// nullptr and the call fails.
constexpr auto kConnectionWait = std::chrono::seconds(30);

using ConnPtr = PostgresConnPtr;
using ResultPtr = PostgresResultPtr;

// One query's parameters, each text (zero-terminated) or binary.
class Params {
  public:
    // The value stays null until values() fills it in: keep_ may still grow, and a growing vector
    // moves its strings, which would leave pointers taken now dangling.
    Params& text(const std::string& t) {
        keep_.push_back(t);
        return add(nullptr, 0, kText);
    }
    // Only the pointer is kept, so the bytes must outlive the last statement run with these
    // parameters; text() keeps a copy instead.
    Params& binary(std::span<const std::uint8_t> b) {
        return add(reinterpret_cast<const char*>(b.data()), int(b.size()), kBinary);
    }
    int count() const { return int(values_.size()); }
    const char* const* values() {
        // Text values point into keep_, which no longer moves.
        std::size_t t = 0;
        // Text parameters and kept strings run in the same order: after text, binary, text, keep_
        // has two entries and values_[2] points to keep_[1]. A second run, as on a retry, sets the
        // same pointers again.
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (formats_[i] == kText) values_[i] = keep_[t++].c_str();
        return values_.data();
    }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

  private:
    Params& add(const char* v, int n, int f) {
        values_.push_back(v);
        lengths_.push_back(n);
        formats_.push_back(f);
        return *this;
    }
    std::vector<std::string> keep_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// "database D on HOST" from the URI, for messages: never its password.
std::string describe(const std::string& conninfo) {
    // libpq takes the string apart itself, so a URI and the key=value form both work: "host=db1
    // dbname=site" gives "the PostgreSQL store site on db1". For a string it cannot parse, its
    // complaint, which may quote the string, is dropped for a general name.
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (err) PQfreemem(err);
    if (!opts) return "a PostgreSQL database";
    std::string db, host;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        if (std::strcmp(o->keyword, "dbname") == 0) db = o->val;
        if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    }
    PQconninfoFree(opts);
    return "the PostgreSQL store " + (db.empty() ? std::string("(default database)") : db) +
           (host.empty() ? "" : " on " + host);
}

// The public calls take their own leases, and a call that needs two statements in a row
// (set_key_check_if_absent) has returned the first lease before it takes the next. Keep it so:
// with a pool of one, a nested lease would wait out kConnectionWait and fail.
class PostgresStore final : public SiteStore {
  public:
    explicit PostgresStore(std::string where) : where_(std::move(where)) {}

    // Opens at least one connection, even for a count of 0, and gives up at the first that fails.
    // It fills free_ without the lock, so it must run before other threads can reach the store.
    bool connect(const std::string& conninfo, unsigned count, std::string& error) {
        for (unsigned i = 0; i < std::max(count, 1u); ++i) {
            ConnPtr c = connect_postgres(conninfo);
            if (!c || PQstatus(c.get()) != CONNECTION_OK) {
                error = "cannot connect to " + where_ + ": " +
                        (c ? trimmed(PQerrorMessage(c.get())) : std::string("no memory"));
                return false;
            }
            // Notices ("relation already exists, skipping") are not the operator's business.
            PQsetNoticeProcessor(
                c.get(), [](void*, const char*) {}, nullptr);
            free_.push_back(c.get());
            all_.push_back(std::move(c));
        }
        return true;
    }

    // All in one transaction, so that the advisory lock is held until the tables are complete;
    // COMMIT or ROLLBACK releases it. Without create, missing tables are not made, and ALTER TABLE
    // IF EXISTS passes over them.
    bool set_up(bool create, std::string& error) {
        Lease c(*this);
        if (!c) return fail(error, "no connection");
        if (!command(c.get(), "BEGIN") || !command(c.get(), kSetupLock) ||
            (create && !command(c.get(), kSchema)) || !command(c.get(), kAddedColumns) ||
            !command(c.get(), "COMMIT")) {
            // Taken before the ROLLBACK, which replaces the connection's error message with its
            // own outcome.
            std::string why = trimmed(PQerrorMessage(c.get()));
            command(c.get(), "ROLLBACK");
            return fail(error, "cannot set up the tables: " + why);
        }
        return true;
    }

    // The visitor runs while the lease is held, so a call it makes back into this store needs a
    // second connection from the pool.
    bool each_row(const std::function<bool(const StoredRow&)>& visit) override {
        Lease c(*this);
        if (!c) return false;
        const std::string sql =
            std::string(kPostgresRowColumns) + "registrations ORDER BY registered_at, client_id";
        if (PQstatus(c.get()) != CONNECTION_OK) PQreset(c.get());
        if (!PQsendQueryParams(c.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                               kBinary) ||
            !PQsetSingleRowMode(c.get()))
            return failed(c.get(), nullptr);
        // In single-row mode each row is a result of its own, and an empty PGRES_TUPLES_OK ends
        // them. An error can still follow rows already visited, so false may mean that the visitor
        // saw part of the table; a visitor that stops early does not make it false.
        bool ok = true, going = true;
        // Every result is taken, also after the visitor stopped, so the connection is free.
        while (PGresult* raw = PQgetResult(c.get())) {
            ResultPtr r(raw);
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_SINGLE_TUPLE) {
                if (going) going = visit(read_postgres_row(r.get(), 0));
            } else if (st != PGRES_TUPLES_OK) {
                ok = failed(c.get(), r.get());
            }
        }
        return ok;
    }

    // An empty return has two meanings, told apart by error: false when the client has no row,
    // true when the database could not be asked.
    std::optional<StoredRow> row(std::string_view client_id, bool& error) override {
        error = false;
        Params p;
        p.text(std::string(client_id));
        ResultPtr r = query(kPostgresRowQuery, p, true);
        if (!ok(r, PGRES_TUPLES_OK)) {
            error = true;
            return std::nullopt;
        }
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return read_postgres_row(r.get(), 0);
    }

    std::optional<std::uint64_t> count() override {
        Params p;
        ResultPtr r = query("SELECT count(*) FROM registrations", p, true);
        if (!ok(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1) return std::nullopt;
        return std::uint64_t(postgres_field_int8(r.get(), 0, 0));
    }

    // Not retried: if the first DELETE took effect but its answer was lost, a second would find
    // nothing and report kMissing for a row this call removed. The client_id is the primary key,
    // so the count is "0" or "1".
    StoreRemoval remove(std::string_view client_id) override {
        Params p;
        p.text(std::string(client_id));
        ResultPtr r = query("DELETE FROM registrations WHERE client_id = $1", p, false);
        if (!ok(r, PGRES_COMMAND_OK)) return StoreRemoval::kError;
        return std::strcmp(PQcmdTuples(r.get()), "0") == 0 ? StoreRemoval::kMissing
                                                           : StoreRemoval::kRemoved;
    }

    bool record_uses(const std::vector<RegistrationUse>& uses) override {
        return in_transaction([&](PGconn* c) {
            for (const RegistrationUse& u : uses) {
                Params p;
                p.text(u.client_id).text(std::to_string(u.at)).text(u.key);
                // A use older than the recorded one changes nothing: with 100 stored, a use at 90
                // matches no row, while one at 100 replaces the key. Matching no row still counts
                // as success, so a client removed meanwhile does not undo the whole batch.
                if (!exec(c,
                          "UPDATE registrations SET last_used_at = $2, last_key = $3 WHERE "
                          "client_id = $1 AND last_used_at <= $2",
                          p))
                    return false;
            }
            return true;
        });
    }

    // Deletes and inserts share one transaction, so other connections see the old contents until
    // the COMMIT, and any failed insert, such as a client_id given twice, brings them back.
    bool replace_all(const std::vector<StoredRow>& rows, const StoreMeta& meta) override {
        return in_transaction([&](PGconn* c) {
            Params none;
            if (!exec(c, "DELETE FROM registrations", none) ||
                !exec(c, "DELETE FROM store_meta", none))
                return false;
            for (const auto& [name, value] : meta) {
                Params p;
                p.text(name).binary(value);
                if (!exec(c, "INSERT INTO store_meta (name, value) VALUES ($1, $2)", p))
                    return false;
            }
            for (const StoredRow& r : rows) {
                Params p;
                p.text(r.client_id)
                    .binary(r.public_blob)
                    .binary(r.sealed_secret)
                    .text(std::to_string(r.registered_at))
                    .text(std::to_string(r.last_used_at))
                    .text(r.last_key);
                if (!exec(c,
                          "INSERT INTO registrations (client_id, public_key, secret, "
                          "registered_at, last_used_at, last_key) VALUES ($1, $2, $3, $4, $5, $6)",
                          p))
                    return false;
            }
            return true;
        });
    }

    // The old secret in the WHERE clause makes this a compare-and-swap: a secret changed meanwhile
    // is not overwritten. True says that the statement ran, not that a row matched.
    bool reseal(std::string_view client_id, std::span<const std::uint8_t> was,
                std::span<const std::uint8_t> now) override {
        Params p;
        p.text(std::string(client_id)).binary(was).binary(now);
        ResultPtr r = query(
            "UPDATE registrations SET secret = $3 WHERE client_id = $1 AND secret = $2", p, false);
        return ok(r, PGRES_COMMAND_OK);
    }

    // Asks the database itself, since PQstatus only tells how the connection stood when last used.
    // The retry lets a pooled connection that went stale in a restart be reopened before this
    // reports false.
    bool ping() override {
        Params p;
        ResultPtr r = query("SELECT 1", p, true);
        return ok(r, PGRES_TUPLES_OK);
    }

    bool set_meta(const StoreMetaChanges& changes) override {
        return in_transaction([&](PGconn* c) {
            for (const auto& [name, value] : changes) {
                Params p;
                p.text(name);
                // The parameter count has to fit the statement chosen below: two for the insert or
                // update, only the name for the delete.
                if (value) p.binary(*value);
                if (!exec(c,
                          value ? "INSERT INTO store_meta (name, value) VALUES ($1, $2) ON "
                                  "CONFLICT (name) DO UPDATE SET value = EXCLUDED.value"
                                : "DELETE FROM store_meta WHERE name = $1",
                          p))
                    return false;
            }
            return true;
        });
    }

    // The tables hold the columns of the types the rows are read with.
    std::string integrity_problem() override {
        struct Shape {
            const char* sql;
            std::vector<Oid> types;
        };
        const Shape shapes[] = {
            {"SELECT client_id, public_key, secret, registered_at, last_used_at, last_key FROM "
             "registrations LIMIT 0",
             {kTextOid, kByteaOid, kByteaOid, kInt8Oid, kInt8Oid, kTextOid}},
            {"SELECT name, value FROM store_meta LIMIT 0", {kTextOid, kByteaOid}},
        };
        // LIMIT 0 fetches no rows, yet the result still describes its columns, so the check costs
        // the same for a table of any size. Types are compared by the OIDs PostgreSQL gives its
        // built-in types.
        for (const Shape& s : shapes) {
            Params p;
            ResultPtr r = query(s.sql, p, true);
            if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
                return r ? trimmed(PQresultErrorMessage(r.get())) : "no connection";
            if (PQnfields(r.get()) != int(s.types.size())) return "a table has other columns";
            for (int i = 0; i < PQnfields(r.get()); ++i)
                if (PQftype(r.get(), i) != s.types[std::size_t(i)])
                    return std::string("column ") + PQfname(r.get(), i) + " has another type";
        }
        return {};
    }

    std::optional<std::vector<std::uint8_t>> meta(std::string_view name, bool& error) override {
        error = false;
        Params p;
        p.text(std::string(name));
        ResultPtr r = query("SELECT value FROM store_meta WHERE name = $1", p, true);
        if (!ok(r, PGRES_TUPLES_OK)) {
            error = true;
            return std::nullopt;
        }
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return postgres_field_bytes(r.get(), 0, 0);
    }

    // DO NOTHING reports success whether or not the row went in, so the stored value is read back
    // and compared. When two servers set different values at once, the first insert stays and only
    // the server whose value it holds gets true.
    bool set_key_check_if_absent(std::span<const std::uint8_t> value) override {
        Params p;
        p.text(std::string(SiteStore::kKeyCheckName)).binary(value);
        ResultPtr r = query(
            "INSERT INTO store_meta (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING", p,
            false);
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return false;
        bool error = false;
        auto now = key_check(error);
        return now && std::equal(now->begin(), now->end(), value.begin(), value.end());
    }

    std::string where() const override { return where_; }

  protected:
    // last_used_at and last_key are not sent and take their column defaults. A client_id already
    // present is refused by the primary key, which gives false.
    bool insert(const StoredRow& row) override {
        Params p;
        p.text(row.client_id)
            .binary(row.public_blob)
            .binary(row.sealed_secret)
            .text(std::to_string(row.registered_at));
        // Not retried: after a lost connection the row may be in, and a second insert of
        // it would be refused anyway.
        ResultPtr r = query(
            "INSERT INTO registrations (client_id, public_key, secret, registered_at) "
            "VALUES ($1, $2, $3, $4)",
            p, false);
        return ok(r, PGRES_COMMAND_OK);
    }

  private:
    // A connection taken from the pool for as long as the lease lives.
    class Lease {
      public:
        // May hold nullptr when the wait ran out, so test the lease before using get(). A broken
        // connection goes back to the pool like any other; whoever takes it next resets it.
        explicit Lease(PostgresStore& s) : store_(s), conn_(s.take()) {}
        ~Lease() {
            if (conn_) store_.give_back(conn_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PGconn* get() const { return conn_; }
        explicit operator bool() const { return conn_ != nullptr; }

      private:
        PostgresStore& store_;
        PGconn* conn_;
    };

    static std::string trimmed(const char* message) { return postgres_trimmed(message); }
    static bool fail(std::string& error, const std::string& why) {
        error = why;
        return false;
    }
    // Records no store error; that is left to the caller. PGRES_TUPLES_OK counts as success
    // because kSetupLock is a SELECT.
    static bool command(PGconn* c, const char* sql) {
        ResultPtr r(PQexec(c, sql));
        const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    }

    // Records why a statement on c failed (its result r, when there is one); false.
    static bool failed(PGconn* c, const PGresult* r) {
        // Here the connection's state decides between unavailable and failed, where ok() goes by
        // the result's SQLSTATE. The message comes from the result first, then from the
        // connection, then from a fixed text, so it is not left blank.
        const bool lost = !c || PQstatus(c) != CONNECTION_OK;
        std::string why = r ? trimmed(PQresultErrorMessage(r)) : std::string();
        if (why.empty()) why = c ? trimmed(PQerrorMessage(c)) : "no connection to the database";
        if (why.empty()) why = "the database gave no answer";
        set_store_error(lost ? StoreFailure::kUnavailable : StoreFailure::kFailed, why);
        return false;
    }
    // Whether r has status want; else the failure is recorded (with the connection's words
    // when the query never got a result: the pool's wait ran out, or no connection).
    bool ok(const ResultPtr& r, ExecStatusType want) {
        if (r && PQresultStatus(r.get()) == want) return true;
        if (!r) {
            // Copied out under the lock, so that the error is recorded after the lock is released.
            std::string lost;
            {
                std::lock_guard lock(mutex_);
                lost = last_lost_;
            }
            set_store_error(StoreFailure::kUnavailable,
                            lost.empty() ? "no connection to the database came free" : lost);
            return false;
        }
        // For example, 57P01 matches on its first three characters and gives kUnavailable, while
        // 23505, a duplicate key, matches neither and gives kFailed.
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        // Class 08: connection exceptions; 57P: the server is shutting down.
        const bool lost =
            state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0);
        std::string why = trimmed(PQresultErrorMessage(r.get()));
        set_store_error(lost || why.empty() ? StoreFailure::kUnavailable : StoreFailure::kFailed,
                        why.empty() ? "the connection to the database was lost" : why);
        return false;
    }
    static bool exec(PGconn* c, const char* sql, Params& p) {
        // No parameter types are passed, so the server infers them from the statement: the text
        // "1700" for last_used_at is read as a bigint.
        ResultPtr r(PQexecParams(c, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(),
                                 kBinary));
        const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || failed(c, r.get());
    }
    // Runs body on one connection inside one transaction; rolled back when it gives false.
    template <class F>
    bool in_transaction(F body) {
        Lease c(*this);
        if (!c) {
            set_store_error(StoreFailure::kUnavailable, "no connection to the database came free");
            return false;
        }
        // A reset is possible only before BEGIN, since a new session would not have the
        // transaction's earlier statements. Nothing is repeated here: when the connection is lost
        // during COMMIT, the changes may or may not be in.
        if (PQstatus(c.get()) != CONNECTION_OK) PQreset(c.get());
        if (!command(c.get(), "BEGIN")) return failed(c.get(), nullptr);
        // The body has already recorded its failure through exec(), so only the rollback is left
        // to do.
        if (!body(c.get())) {
            command(c.get(), "ROLLBACK");
            return false;
        }
        if (!command(c.get(), "COMMIT")) return failed(c.get(), nullptr);
        return true;
    }

    PGconn* take() {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock and again at each wake-up, so a spurious wake-up
        // or a connection taken by another thread just continues the wait.
        if (!ready_.wait_for(lock, kConnectionWait, [&] { return !free_.empty(); })) return nullptr;
        PGconn* c = free_.back();
        free_.pop_back();
        return c;
    }
    void give_back(PGconn* c) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(c);
        }
        ready_.notify_one();
    }

    // One statement; a read is tried once more on a fresh connection when the database
    // went away in between (a restart, a fail-over).
    ResultPtr query(const std::string& sql, Params& p, bool retry) {
        Lease c(*this);
        if (!c) return nullptr;
        for (int attempt = 0;; ++attempt) {
            // Reopens a connection found broken earlier, or lost in the first round of this loop.
            // PQreset keeps the same PGconn, so the pointers in all_ and in the lease stay valid.
            if (PQstatus(c.get()) != CONNECTION_OK) PQreset(c.get());
            ResultPtr r(PQexecParams(c.get(), sql.c_str(), p.count(), nullptr, p.values(),
                                     p.lengths(), p.formats(), kBinary));
            const bool lost = PQstatus(c.get()) != CONNECTION_OK;
            if (lost) {
                std::lock_guard lock(mutex_);
                last_lost_ = trimmed(PQerrorMessage(c.get()));
            }
            // At most two rounds: a lost first attempt with retry set goes round once, and the
            // second returns whatever it got. Statements that write pass retry as false, because a
            // lost one may already have taken effect.
            if (!lost || !retry || attempt > 0) {
                // A statement that went out on a lost connection may have no result at all.
                if (!r && lost) failed(c.get(), nullptr);
                return r;
            }
        }
    }

    std::string where_;
    std::string last_lost_;  // under mutex_: how the last connection was lost
    // Owns every connection for the store's life; free_ only borrows pointers to those not leased
    // at the moment.
    std::vector<ConnPtr> all_;
    std::vector<PGconn*> free_;
    std::mutex mutex_;
    std::condition_variable ready_;
};

}  // namespace

std::unique_ptr<SiteStore> open_postgres_store(const std::string& conninfo,
                                               const StoreOptions& options, std::string& error) {
    auto store = std::make_unique<PostgresStore>(describe(conninfo));
    // set_up() leases from the pool that connect() fills, so the order matters. On failure of
    // either, the store is destroyed here and its open connections are closed.
    if (!store->connect(conninfo, options.connections, error) ||
        !store->set_up(options.create, error))
        return nullptr;
    return store;
}

}  // namespace vtapa

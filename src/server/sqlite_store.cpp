// SPDX-License-Identifier: Apache-2.0
// The SQLite home of the registrations. The file is created 0600 before SQLite opens it
// (SQLite gives its WAL and shared-memory files the mode of the database), journaled in WAL
// mode with synchronous commits, so a row that add() reported is on disk.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_layer.h"

namespace vtapa {

namespace {

// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyWaitMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registrations ("
    " client_id TEXT PRIMARY KEY NOT NULL,"
    " public_key BLOB NOT NULL,"
    " secret BLOB NOT NULL,"
    " registered_at INTEGER NOT NULL,"
    " last_used_at INTEGER NOT NULL DEFAULT 0,"
    " last_key TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS store_meta ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL);";
// The columns added since the first stores were made, for a store that lacks them.
constexpr const char* kAddedColumns[][2] = {
    {"last_used_at",
     "ALTER TABLE registrations ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0"},
    {"last_key", "ALTER TABLE registrations ADD COLUMN last_key TEXT NOT NULL DEFAULT ''"},
};
constexpr const char* kRowColumns =
    "SELECT client_id, public_key, secret, registered_at, last_used_at, last_key FROM "
    "registrations";
constexpr std::string_view kKeyCheckName = SiteStore::kKeyCheckName;

struct StatementFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFree>;

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

// Null when the SQL does not compile, so callers test the pointer before they bind or step.
StatementPtr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StatementPtr(s);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. Parameters
// are numbered from 1, columns from 0.
bool bind_text(sqlite3_stmt* s, int i, std::string_view t) {
    return t.size() <= INT_MAX &&
           sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}
// An empty span may have a null pointer, which SQLite binds as NULL rather than as an empty blob;
// insert_row() then fails on the NOT NULL columns.
bool bind_blob(sqlite3_stmt* s, int i, std::span<const std::uint8_t> b) {
    return b.size() <= INT_MAX &&
           sqlite3_bind_blob(s, i, b.data(), int(b.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}
// Copies the bytes, because SQLite's pointer is good only until the statement is stepped, reset or
// finalized. A zero-length blob comes back as a null pointer and gives an empty vector, as NULL
// does.
std::vector<std::uint8_t> column_blob(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    const int n = sqlite3_column_bytes(s, i);
    return p && n > 0 ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
std::string column_text(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, i))) : std::string();
}

StoredRow read_row(sqlite3_stmt* s) {
    StoredRow r;
    r.client_id = column_text(s, 0);
    r.public_blob = column_blob(s, 1);
    r.sealed_secret = column_blob(s, 2);
    r.registered_at = sqlite3_column_int64(s, 3);
    r.last_used_at = sqlite3_column_int64(s, 4);
    r.last_key = column_text(s, 5);
    return r;
}

bool insert_row(sqlite3* db, const StoredRow& r) {
    StatementPtr s =
        prepare(db,
                "INSERT INTO registrations (client_id, public_key, secret, "
                "registered_at, last_used_at, last_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    return s && bind_text(s.get(), 1, r.client_id) && bind_blob(s.get(), 2, r.public_blob) &&
           bind_blob(s.get(), 3, r.sealed_secret) &&
           sqlite3_bind_int64(s.get(), 4, r.registered_at) == SQLITE_OK &&
           sqlite3_bind_int64(s.get(), 5, r.last_used_at) == SQLITE_OK &&
           bind_text(s.get(), 6, r.last_key) && sqlite3_step(s.get()) == SQLITE_DONE;
}

bool insert_meta(sqlite3* db, std::string_view name, std::span<const std::uint8_t> value,
                 bool replace) {
    StatementPtr s = prepare(db, replace ? "INSERT OR REPLACE INTO store_meta (name, value) "
                                           "VALUES (?1, ?2)"
                                         : "INSERT OR IGNORE INTO store_meta (name, value) "
                                           "VALUES (?1, ?2)");
    return s && bind_text(s.get(), 1, name) && bind_blob(s.get(), 2, value) &&
           sqlite3_step(s.get()) == SQLITE_DONE;
}

bool insert_key_check(sqlite3* db, std::span<const std::uint8_t> value) {
    return insert_meta(db, kKeyCheckName, value, false);
}

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Records why the last statement on db failed, and returns false.
bool failed_on(sqlite3* db) {
    const int code = sqlite3_errcode(db);
    set_store_error(code == SQLITE_CANTOPEN || code == SQLITE_IOERR || code == SQLITE_BUSY ||
                            code == SQLITE_LOCKED
                        ? StoreFailure::kUnavailable
                        : StoreFailure::kFailed,
                    sqlite3_errmsg(db));
    return false;
}

// Runs body inside one transaction; rolled back when it gives false.
template <class F>
bool in_transaction(sqlite3* db, F body) {
    if (!exec(db, "BEGIN IMMEDIATE")) return failed_on(db);
    if (!body() || !exec(db, "COMMIT")) {
        failed_on(db);
        exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

// The database file, 0600 before SQLite opens it; false with error set when it cannot be.
bool prepare_file(const std::string& path, std::string& error) {
    switch (prepare_private_file(path)) {
        case PreparedFile::kReady:
            return true;
        case PreparedFile::kCannotOpen:
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        case PreparedFile::kNotRegular:
            error = path + " is not a regular file";
            return false;
        case PreparedFile::kCannotRestrict:
            error = "cannot make " + path + " private";
            return false;
    }
    return false;
}

// Steps a query of one row at most: true when the row is there; false, with error set when
// the step failed, when it is not.
bool step_to_row(sqlite3_stmt* s, bool& error) {
    const int rc = sqlite3_step(s);
    error = rc != SQLITE_ROW && rc != SQLITE_DONE;
    return rc == SQLITE_ROW;
}

// Whether the registrations table has the column.
bool has_column(sqlite3* db, const char* column) {
    StatementPtr s = prepare(db, "SELECT name FROM pragma_table_info('registrations')");
    while (s && sqlite3_step(s.get()) == SQLITE_ROW)
        if (column_text(s.get(), 0) == column) return true;
    return false;
}

// Opens the database; with create, makes its tables when missing, else they must be there.
DbPtr open_db(const std::string& path, bool create, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        error = "cannot open the store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "no memory");
        return nullptr;
    }
    sqlite3_busy_timeout(raw, kBusyWaitMs);
    if (create && sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up the store " + path + ": " + sqlite3_errmsg(raw);
        return nullptr;
    }
    StatementPtr tables = prepare(raw,
                                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name IN ('registrations', 'store_meta')");
    if (!tables || sqlite3_step(tables.get()) != SQLITE_ROW ||
        sqlite3_column_int(tables.get(), 0) != 2) {
        error = path + " is not a store of registrations" +
                (tables ? std::string() : std::string(": ") + sqlite3_errmsg(raw));
        return nullptr;
    }
    tables.reset();
    for (const auto& [column, sql] : kAddedColumns) {
        if (!has_column(raw, column) && !exec(raw, sql)) {
            error = "cannot add the column " + std::string(column) + " to " + path + ": " +
                    sqlite3_errmsg(raw);
            return nullptr;
        }
    }
    return db;
}

class SqliteStore final : public SiteStore {
  public:
    SqliteStore(DbPtr db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

    bool each_row(const std::function<bool(const StoredRow&)>& visit) override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(
            db_.get(), (std::string(kRowColumns) + " ORDER BY registered_at, client_id").c_str());
        if (!s) return failed_on(db_.get());
        for (;;) {
            const int rc = sqlite3_step(s.get());
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return failed_on(db_.get());
            if (!visit(read_row(s.get()))) return true;
        }
    }

    // The lookup of every authentication, on a reader of its own (see Reader): its
    // statement is prepared once and kept (parsing it took as long as running it), and reset
    // after each use, which also ends its read.
    std::optional<StoredRow> row(std::string_view client_id, bool& error) override {
        error = false;
        Lease reader(*this);
        if (!reader->find) {
            error = true;
            set_store_error(StoreFailure::kUnavailable, reader->why);
            return std::nullopt;
        }
        sqlite3_stmt* s = reader->find.get();
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{s};
        if (!bind_text(s, 1, client_id)) {
            error = true;
            failed_on(reader->db.get());
            return std::nullopt;
        }
        if (!step_to_row(s, error)) {
            if (error) failed_on(reader->db.get());
            return std::nullopt;
        }
        return read_row(s);
    }

    std::optional<std::uint64_t> count() override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "SELECT count(*) FROM registrations");
        if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
        return std::uint64_t(sqlite3_column_int64(s.get(), 0));
    }

    StoreRemoval remove(std::string_view client_id) override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "DELETE FROM registrations WHERE client_id = ?1");
        if (!s || !bind_text(s.get(), 1, client_id) || sqlite3_step(s.get()) != SQLITE_DONE) {
            failed_on(db_.get());
            return StoreRemoval::kError;
        }
        return sqlite3_changes(db_.get()) > 0 ? StoreRemoval::kRemoved : StoreRemoval::kMissing;
    }

    bool record_uses(const std::vector<RegistrationUse>& uses) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        return in_transaction(db, [&] {
            StatementPtr s = prepare(db,
                                     "UPDATE registrations SET last_used_at = ?2, last_key = ?3 "
                                     "WHERE client_id = ?1 AND last_used_at <= ?2");
            if (!s) return false;
            for (const RegistrationUse& u : uses) {
                if (!bind_text(s.get(), 1, u.client_id) ||
                    sqlite3_bind_int64(s.get(), 2, u.at) != SQLITE_OK ||
                    !bind_text(s.get(), 3, u.key) || sqlite3_step(s.get()) != SQLITE_DONE)
                    return false;
                sqlite3_reset(s.get());
            }
            return true;
        });
    }

    bool replace_all(const std::vector<StoredRow>& rows, const StoreMeta& meta) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        return in_transaction(db, [&] {
            if (!exec(db, "DELETE FROM registrations") || !exec(db, "DELETE FROM store_meta"))
                return false;
            for (const auto& [name, value] : meta)
                if (!insert_meta(db, name, value, true)) return false;
            for (const StoredRow& r : rows)
                if (!insert_row(db, r)) return false;
            return true;
        });
    }

    bool reseal(std::string_view client_id, std::span<const std::uint8_t> was,
                std::span<const std::uint8_t> now) override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(),
                                 "UPDATE registrations SET secret = ?3 WHERE client_id = ?1 AND "
                                 "secret = ?2");
        if (!s || !bind_text(s.get(), 1, client_id) || !bind_blob(s.get(), 2, was) ||
            !bind_blob(s.get(), 3, now) || sqlite3_step(s.get()) != SQLITE_DONE)
            return failed_on(db_.get());
        return true;
    }

    bool ping() override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "SELECT count(*) FROM store_meta");
        return (s && sqlite3_step(s.get()) == SQLITE_ROW) || failed_on(db_.get());
    }

    std::string integrity_problem() override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "PRAGMA quick_check");
        if (!s) return sqlite3_errmsg(db_.get());
        std::string found;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            const std::string line = column_text(s.get(), 0);
            // quick_check gives the single row "ok" when it finds nothing wrong, else a row per
            // problem; rows "a" and "b" become "a; b".
            if (line == "ok") continue;
            if (!found.empty()) found += "; ";
            found += line;
        }
        return found;
    }

    std::optional<std::vector<std::uint8_t>> meta(std::string_view name, bool& error) override {
        error = false;
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "SELECT value FROM store_meta WHERE name = ?1");
        if (!s || !bind_text(s.get(), 1, name)) {
            error = true;
            return std::nullopt;
        }
        if (!step_to_row(s.get(), error)) return std::nullopt;
        return column_blob(s.get(), 0);
    }

    bool set_key_check_if_absent(std::span<const std::uint8_t> value) override {
        {
            // The inner block gives up the lock before key_check() below takes it again; holding
            // it across that call would deadlock.
            std::lock_guard lock(mutex_);
            if (!insert_key_check(db_.get(), value)) return false;
        }
        bool error = false;
        auto now = key_check(error);
        // True whether this call stored the value or an equal one was there already. The
        // four-iterator form also compares the lengths.
        return now && std::equal(now->begin(), now->end(), value.begin(), value.end());
    }

    bool set_meta(const StoreMetaChanges& changes) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        return in_transaction(db, [&] {
            for (const auto& [name, value] : changes) {
                if (value) {
                    if (!insert_meta(db, name, *value, true)) return false;
                    continue;
                }
                StatementPtr s = prepare(db, "DELETE FROM store_meta WHERE name = ?1");
                if (!s || !bind_text(s.get(), 1, name) || sqlite3_step(s.get()) != SQLITE_DONE)
                    return false;
            }
            return true;
        });
    }

    std::string where() const override { return "the store " + path_; }

  protected:
    bool insert(const StoredRow& r) override {
        std::lock_guard lock(mutex_);
        return insert_row(db_.get(), r) || failed_on(db_.get());
    }
    bool reads_in_process() const override { return true; }

  private:
    // A connection of the lookups' own, with the lookup prepared. In WAL mode a reader
    // neither waits for the writer nor holds it up, so a lookup never waits behind a
    // registration's commit or the last-use writes, nor behind the other lookups: each
    // lookup at once takes a reader of its own, opened when none is free and kept.
    struct Reader {
        DbPtr db;           // closed after find is finalized (declared before it)
        StatementPtr find;  // null when the reader could not be opened
        std::string why;    // then why not
    };
    class Lease {
      public:
        explicit Lease(SqliteStore& s) : store_(s), reader_(s.take_reader()) {}
        ~Lease() { store_.give_back(std::move(reader_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Reader* operator->() const { return reader_.get(); }

      private:
        SqliteStore& store_;
        std::unique_ptr<Reader> reader_;
    };

    std::unique_ptr<Reader> take_reader() {
        {
            std::lock_guard lock(readers_mutex_);
            if (!readers_.empty()) {
                std::unique_ptr<Reader> r = std::move(readers_.back());
                readers_.pop_back();
                return r;
            }
        }
        auto r = std::make_unique<Reader>();
        sqlite3* raw = nullptr;
        // Opened as the store was (the file is there, with its tables); used by one thread
        // at a time, so it needs no mutex of its own.
        const int rc = sqlite3_open_v2(path_.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        r->db.reset(raw);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(raw, kBusyWaitMs);
            r->find = prepare(raw, (std::string(kRowColumns) + " WHERE client_id = ?1").c_str());
        }
        if (!r->find)
            r->why = "cannot open the store " + path_ +
                     " for reading: " + (raw ? sqlite3_errmsg(raw) : "no memory");
        return r;
    }
    // A reader that could not be opened is dropped: the next lookup tries again.
    void give_back(std::unique_ptr<Reader> r) {
        if (!r->find) return;
        std::lock_guard lock(readers_mutex_);
        readers_.push_back(std::move(r));
    }

    DbPtr db_;
    std::string path_;
    std::mutex mutex_;  // db_'s
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Reader>> readers_;  // under readers_mutex_: the free ones
};

}  // namespace

std::unique_ptr<SiteStore> open_sqlite_store(const std::string& path, bool create,
                                             std::string& error) {
    if (!create && !path_exists(path)) {
        error = "there is no store " + path;
        return nullptr;
    }
    if (!prepare_file(path, error)) return nullptr;
    DbPtr db = open_db(path, create, error);
    if (!db) return nullptr;
    // WAL: readers do not wait for the writer; FULL: a commit is on disk when it returns.
    if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up the store " + path + ": " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    return std::make_unique<SqliteStore>(std::move(db), path);
}

long long write_sqlite_backup(SiteStore& from, const std::string& path, std::string& error) {
    // An older backup is never overwritten: it may be the one that is needed.
    if (path_exists(path)) {
        error = path + " exists already: a backup never replaces a file";
        return -1;
    }
    // SQLite writes the copy into a temporary file beside path, which then becomes path.
    std::optional<AtomicFile> copy = AtomicFile::create(path, FileMode::kOwnerOnly);
    if (!copy) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    long long copied = 0;
    bool ok = false;
    {
        DbPtr db = open_db(copy->temporary_path(), true, error);
        ok = db && sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (std::string_view name : {SiteStore::kKeyCheckName, SiteStore::kPreviousKeyCheckName}) {
            bool failed = false;
            std::optional<std::vector<std::uint8_t>> value =
                ok ? from.meta(name, failed) : std::nullopt;
            ok = ok && !failed && (!value || insert_meta(db.get(), name, *value, true));
        }
        ok = ok && from.each_row([&](const StoredRow& r) {
            if (!insert_row(db.get(), r)) return false;
            ++copied;
            return true;
        });
        // One query each: the copy is one consistent view of the rows.
        ok = ok && sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok && error.empty())
            error = "cannot copy " + from.where() +
                    (db ? std::string(": ") + sqlite3_errmsg(db.get()) : "");
    }
    if (ok && !copy->commit(Existing::kKept)) {
        error = errno == EEXIST ? path + " exists already: a backup never replaces a file"
                                : "cannot write " + path + ": " + std::strerror(errno);
        ok = false;
    }
    return ok ? copied : -1;  // a copy that is not committed goes with its owner
}

}  // namespace vtapa

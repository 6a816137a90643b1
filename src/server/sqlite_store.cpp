// The SQLite home of the registrations. The file is created 0600 before SQLite opens it
// (SQLite gives its WAL and shared-memory files the mode of the database), journaled in WAL
// mode with synchronous commits, so a row that add() reported is on disk.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/file_layer.h"

namespace vtapa {

namespace {

// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyWaitMs = 5000;

// Run on every open, so each statement must do nothing when its table exists. The primary key on
// client_id is what makes insert_row() fail for an identifier already taken.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registrations ("
    " client_id TEXT PRIMARY KEY NOT NULL,"
    " public_key BLOB NOT NULL,"
    " secret BLOB NOT NULL,"
    " registered_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS store_meta ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL);";
constexpr const char* kKeyCheckName = "key-check";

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

// Relies on the column order client_id, public_key, secret, registered_at; the SELECTs in
// each_row() and row() must keep to it.
StoredRow read_row(sqlite3_stmt* s) {
    StoredRow r;
    r.client_id = column_text(s, 0);
    r.public_blob = column_blob(s, 1);
    r.sealed_secret = column_blob(s, 2);
    r.registered_at = sqlite3_column_int64(s, 3);
    return r;
}

// A duplicate client_id breaks the primary key, so the step does not end in SQLITE_DONE and the
// result is false, the same as for a disk error.
bool insert_row(sqlite3* db, const StoredRow& r) {
    StatementPtr s = prepare(db,
                             "INSERT INTO registrations (client_id, public_key, secret, "
                             "registered_at) VALUES (?1, ?2, ?3, ?4)");
    return s && bind_text(s.get(), 1, r.client_id) && bind_blob(s.get(), 2, r.public_blob) &&
           bind_blob(s.get(), 3, r.sealed_secret) &&
           sqlite3_bind_int64(s.get(), 4, r.registered_at) == SQLITE_OK &&
           sqlite3_step(s.get()) == SQLITE_DONE;
}

// OR IGNORE leaves an existing value in place and still reports success, so true does not mean
// that this value is the stored one. set_key_check_if_absent() reads it back for that reason.
bool insert_key_check(sqlite3* db, std::span<const std::uint8_t> value) {
    StatementPtr s = prepare(db, "INSERT OR IGNORE INTO store_meta (name, value) VALUES (?1, ?2)");
    return s && bind_text(s.get(), 1, kKeyCheckName) && bind_blob(s.get(), 2, value) &&
           sqlite3_step(s.get()) == SQLITE_DONE;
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

// Used for the live store and for backups. There is no SQLITE_OPEN_CREATE, so the file must exist
// already: its creator, not SQLite, has settled its permissions.
DbPtr open_db(const std::string& path, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Owned before rc is looked at, because SQLite usually returns a handle even when opening
    // fails, and that handle holds the message and must be closed.
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        error = "cannot open the store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "no memory");
        return nullptr;
    }
    // Set before the schema runs, as that can already meet another process's lock.
    sqlite3_busy_timeout(raw, kBusyWaitMs);
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up the store " + path + ": " + sqlite3_errmsg(raw);
        return nullptr;
    }
    return db;
}

// One connection shared by all threads, with mutex_ held for the whole of each operation, so
// stepping, reading columns and reading the change count are not mixed between threads.
class SqliteStore final : public SiteStore {
  public:
    SqliteStore(DbPtr db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

    // The visitor runs with mutex_ held, and std::mutex is not recursive, so it must not call back
    // into this store. Other threads wait until the walk ends.
    bool each_row(const std::function<bool(const StoredRow&)>& visit) override {
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(),
                                 "SELECT client_id, public_key, secret, registered_at FROM "
                                 "registrations ORDER BY registered_at, client_id");
        if (!s) return false;
        for (;;) {
            const int rc = sqlite3_step(s.get());
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return false;
            // A stop asked for by the visitor is not a store error; bind_to_key() relies on this
            // when it looks at one row only.
            if (!visit(read_row(s.get()))) return true;
        }
    }

    // The lookup of every authentication: its statement is prepared once and kept (parsing
    // it took as long as running it), and reset after each use, which also ends its read.
    std::optional<StoredRow> row(std::string_view client_id, bool& error) override {
        error = false;
        std::lock_guard lock(mutex_);
        // If preparing fails, find_ stays null and the next call tries again.
        if (!find_)
            find_ = prepare(db_.get(),
                            "SELECT client_id, public_key, secret, registered_at FROM "
                            "registrations WHERE client_id = ?1");
        sqlite3_stmt* s = find_.get();
        // Declared after the lock, so it is destroyed first and the statement is reset while
        // mutex_ is still held. It covers every return below, including a failed bind.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                if (s) {
                    sqlite3_reset(s);
                    sqlite3_clear_bindings(s);
                }
            }
        } reset{s};
        if (!s || !bind_text(s, 1, client_id)) {
            error = true;
            return std::nullopt;
        }
        if (!step_to_row(s, error)) return std::nullopt;
        // The row is copied out before the reset runs, which would invalidate the column pointers.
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
        if (!s || !bind_text(s.get(), 1, client_id) || sqlite3_step(s.get()) != SQLITE_DONE)
            return StoreRemoval::kError;
        // sqlite3_changes() reports on the connection's latest write, so it has to be read under
        // the same lock as the DELETE. A DELETE that matches nothing still ends in SQLITE_DONE,
        // and the count tells the two apart.
        return sqlite3_changes(db_.get()) > 0 ? StoreRemoval::kRemoved : StoreRemoval::kMissing;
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

    std::optional<std::vector<std::uint8_t>> key_check(bool& error) override {
        error = false;
        std::lock_guard lock(mutex_);
        StatementPtr s = prepare(db_.get(), "SELECT value FROM store_meta WHERE name = ?1");
        if (!s || !bind_text(s.get(), 1, kKeyCheckName)) {
            error = true;
            return std::nullopt;
        }
        // nullopt with error false means that no value is stored yet; with error true the step
        // failed.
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

    std::string where() const override { return "the store " + path_; }

  protected:
    bool insert(const StoredRow& r) override {
        std::lock_guard lock(mutex_);
        return insert_row(db_.get(), r);
    }

  private:
    DbPtr db_;  // closed after find_ is finalized (declared before it)
    std::string path_;
    std::mutex mutex_;
    StatementPtr find_;  // under mutex_
};

}  // namespace

// The file is made private first, then opened and given its tables, then switched to WAL. The
// synchronous setting belongs to the connection and is not kept in the file, so it has to be set
// on each open.
std::unique_ptr<SiteStore> open_sqlite_store(const std::string& path, std::string& error) {
    if (!prepare_file(path, error)) return nullptr;
    DbPtr db = open_db(path, error);
    if (!db) return nullptr;
    // WAL: readers do not wait for the writer; FULL: a commit is on disk when it returns.
    if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up the store " + path + ": " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    // find_ is not prepared here; the first row() call does it.
    return std::make_unique<SqliteStore>(std::move(db), path);
}

// Returns the number of rows copied, or -1 with error set. It reads through the SiteStore
// interface, so the source can be either kind of store. Secrets are copied still sealed, so the
// copy needs the same site key.
long long write_sqlite_backup(SiteStore& from, const std::string& path, std::string& error) {
    // SQLite writes the copy into a temporary file beside path, which then replaces path whole.
    std::optional<AtomicFile> copy = AtomicFile::create(path, FileMode::kOwnerOnly);
    if (!copy) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    long long copied = 0;
    bool ok = false;
    {
        // The block closes the database before the temporary file replaces path. This connection
        // is not switched to WAL, so no separate WAL file holds rows that the rename would leave
        // behind.
        DbPtr db = open_db(copy->temporary_path(), error);
        // One transaction around all the inserts: otherwise each would be a commit of its own,
        // with its own disk syncs.
        ok = db && sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        bool failed = false;
        std::optional<std::vector<std::uint8_t>> check = ok ? from.key_check(failed) : std::nullopt;
        // A source with no key check gives a copy without one, which is then bound when it is
        // first opened with a key.
        ok = ok && !failed && (!check || insert_key_check(db.get(), *check));
        ok = ok && from.each_row([&](const StoredRow& r) {
            if (!insert_row(db.get(), r)) return false;
            ++copied;
            return true;
        });
        // One query each: the copy is one consistent view of the rows.
        ok = ok && sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        // When open_db() failed, error already holds its more exact message and is kept.
        if (!ok && error.empty())
            error = "cannot copy " + from.where() +
                    (db ? std::string(": ") + sqlite3_errmsg(db.get()) : "");
    }
    // Until this commit, whatever was at path before is untouched.
    if (ok && !copy->commit()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ok = false;
    }
    return ok ? copied : -1;  // a copy that is not committed goes with its owner
}

}  // namespace vtapa

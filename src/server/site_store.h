// SPDX-License-Identifier: Apache-2.0
// The site's registrations, behind one interface with two homes: an SQLite file (the
// embedded default) and a PostgreSQL database that several servers share. Both keep the
// same rows:
//
//   registrations(client_id     text primary key,  the 38-character braced identifier
//                 public_key    bytes,             the client's key, re-encoded by us
//                 secret        bytes,             nonce 12 | AES-256-GCM(secret) | tag 16
//                 registered_at integer,           seconds since 1970, UTC
//                 last_used_at  integer,           the last authentication (0: none yet),
//                                                  written a few seconds late, in batches
//                 last_key      text)              the fingerprint of the site key the client
//                                                  sealed its last message to ("": none yet)
//   store_meta(name text primary key, value bytes)
//                 "key-check": HMAC-SHA256(store key, a fixed label), binding the store to
//                 the site key it was made with;
//                 "previous-key-check": the same of the key before it, while a key rotation
//                 lets clients use either
//
// The secret is sealed under a key derived from the site key (server/store_sealer.h), so a
// copy of the store alone gives no secret away. add() returns true only once the row is
// durable.
// A rotation re-seals every secret under the new key, so the old one can be retired.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/wiped.h"
#include "server/store_sealer.h"

namespace vtapa {

struct SiteRegistration {
    std::string client_id;
    std::vector<std::uint8_t> public_blob;
    WipedText secret;
    std::int64_t registered_at = 0;  // seconds since 1970, UTC
};

// A row as it is kept: the secret still sealed.
struct StoredRow {
    std::string client_id;
    std::vector<std::uint8_t> public_blob;
    std::vector<std::uint8_t> sealed_secret;
    std::int64_t registered_at = 0;
    std::int64_t last_used_at = 0;  // 0: never authenticated
    std::string last_key;           // fingerprint of the site key it last used; "": none
};

// One authentication, for the last-use columns.
struct RegistrationUse {
    std::string client_id;
    std::int64_t at = 0;  // seconds since 1970, UTC
    std::string key;      // site key fingerprint
};

// Why a store operation failed, for the log and the metrics.
enum class StoreFailure {
    kUnavailable,  // the database cannot be reached (connection lost, refused)
    kFailed,       // it answered with an error (a statement failed, the disk is full)
    kUnreadable,   // a row is there but its secret does not open with the site key
};
inline constexpr std::size_t kStoreFailureCount = 3;
const char* store_failure_name(StoreFailure f);

// The last failure of a store operation on this thread, with the database's own words:
// read right after an operation reported an error.
struct StoreError {
    StoreFailure kind = StoreFailure::kFailed;
    std::string text;
};
const StoreError& last_store_error();
void set_store_error(StoreFailure kind, std::string text);

enum class StoreLookup { kFound, kMissing, kError };

// A lookup of one client's row made elsewhere than find() (an event loop's own connection):
// kFound with the row, kMissing, or kError with why.
struct FetchedRow {
    StoreLookup result = StoreLookup::kError;
    StoredRow row;
    StoreError error;
};
enum class StoreRemoval { kRemoved, kMissing, kError };

// Rows of store_meta: name and value.
using StoreMeta = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
// Changes to them: a value sets the row, nullopt removes it.
using StoreMetaChanges =
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>>;

// Safe to use from several threads at once.
class SiteStore {
  public:
    virtual ~SiteStore();

    // Adds a registration; true only once it is durable. False when it could not be stored
    // (also when the identifier is taken already).
    bool add(const SiteRegistration& registration);
    // kError when the row is there but its secret does not open with this store's key, or
    // the store cannot be read (last_store_error() says why). A secret that opens only with
    // the previous key of a rotation is re-sealed under the current one on the way.
    StoreLookup find(std::string_view client_id, SiteRegistration& out);
    // What find() does with the row it fetched, for a row fetched elsewhere (an event loop's
    // own lookup): opens the secret of row, client_id's, into out (kFound), or kError (with
    // last_store_error() set) when it does not open.
    StoreLookup open_row(std::string_view client_id, StoredRow& row, SiteRegistration& out);

    // Raw rows, for the admin commands; each false stops the walk. False on a store error.
    virtual bool each_row(const std::function<bool(const StoredRow&)>& visit) = 0;
    virtual std::optional<StoredRow> row(std::string_view client_id, bool& error) = 0;
    virtual std::optional<std::uint64_t> count() = 0;
    virtual StoreRemoval remove(std::string_view client_id) = 0;
    // Writes the last-use columns of the rows named (a row that is gone is skipped; a use
    // older than the one stored changes nothing). False on a store error.
    virtual bool record_uses(const std::vector<RegistrationUse>& uses) = 0;
    // Replaces every row and every row of store_meta with those given, in one transaction
    // (restore).
    virtual bool replace_all(const std::vector<StoredRow>& rows, const StoreMeta& meta) = 0;
    // Sets the sealed secret of client_id to now where it still is was; false on a store
    // error (a row changed meanwhile is left alone, and that is no error).
    virtual bool reseal(std::string_view client_id, std::span<const std::uint8_t> was,
                        std::span<const std::uint8_t> now) = 0;
    // A round trip to the database; false when it does not answer.
    virtual bool ping() = 0;
    // The store's own consistency check (SQLite's quick_check; the tables' shape for
    // PostgreSQL). Empty when it passes, else what it found.
    virtual std::string integrity_problem() = 0;
    // The stored key-check value; nullopt when there is none yet.
    std::optional<std::vector<std::uint8_t>> key_check(bool& error) {
        return meta(kKeyCheckName, error);
    }
    // Stores the key-check value when there is none; true when the stored value is now
    // value (it may have been there already, or put by another server first).
    virtual bool set_key_check_if_absent(std::span<const std::uint8_t> value) = 0;
    // A row of store_meta; nullopt when there is none (or on error, with error set).
    virtual std::optional<std::vector<std::uint8_t>> meta(std::string_view name, bool& error) = 0;
    // Sets (value given) or removes (nullopt) rows of store_meta, all in one transaction.
    virtual bool set_meta(const StoreMetaChanges& changes) = 0;

    static constexpr std::string_view kKeyCheckName = "key-check";
    static constexpr std::string_view kPreviousKeyCheckName = "previous-key-check";
    // Where the registrations are, for messages (never a password).
    virtual std::string where() const = 0;
    // Whether find() may wait on something beyond this process: a database server, or (in
    // a key rotation) the durable write of a re-sealed secret. A lookup that cannot is
    // quick enough to run on an event loop's thread.
    bool find_may_wait() const { return !reads_in_process() || lookup_may_write(); }
    // Whether find() may write: during a key rotation, a secret still sealed under the
    // previous key is re-sealed on the way.
    bool lookup_may_write() const { return sealer_ && sealer_->has_previous(); }

    // With a sealer, find() and add() work; without one only the raw operations do.
    void use_sealer(std::unique_ptr<StoreSealer> sealer) { sealer_ = std::move(sealer); }
    const StoreSealer* sealer() const { return sealer_.get(); }

  protected:
    virtual bool insert(const StoredRow& row) = 0;
    // Whether a read (row()) is answered in this process, without a database server: the
    // file's pages may still be read from the disk.
    virtual bool reads_in_process() const { return false; }

  private:
    std::unique_ptr<StoreSealer> sealer_;
};

// How many connections a store may open to its database at once, and whether opening may
// create it (only the server and restore make a store; the admin's other commands need one).
struct StoreOptions {
    unsigned connections = 4;
    bool create = true;
    // The key before the site key, during a rotation (see open_site_store).
    const StoreKey* previous_key = nullptr;
};

enum class StoreKind { kSqlite, kPostgres, kUnknown };

// What store_name names: "postgresql://..." or "postgres://..." (a libpq URI) or libpq's
// "key=value ..." form (its first word a libpq keyword such as host, dbname or service) for
// PostgreSQL; any other scheme ("name://", "file:", "sqlite:") is unknown; anything else is
// the path of an SQLite file.
StoreKind store_kind(std::string_view store_name);
bool is_postgresql_name(std::string_view store_name);

// Opens the store named by store_name (an SQLite file is created 0600 with its tables when
// missing and options.create). Runs the integrity check. With a store key, binds an unbound
// store to it and refuses a store bound to another key (or whose rows do not open with it).
// With options.previous_key as well (a key rotation): a store bound to either is taken, the
// binding names both, and every secret still sealed under the previous key is re-sealed under
// the new one. Without it, a store whose binding still names a previous key is taken only
// once every secret opens with the key; the previous key is then dropped from the binding.
// Null with error set on failure.
std::unique_ptr<SiteStore> open_site_store(const std::string& store_name, const StoreKey* key,
                                           const StoreOptions& options, std::string& error);

// Whether the error of a failed open_site_store is one that waiting may cure (the database
// server is not up yet).
bool store_may_come_up(const std::string& store_name, const std::string& error);

// The authentications since the last take(), one entry per client (its latest), for the
// last-use columns: the exchanges note them as they happen, and a thread of the server's
// writes them in one transaction every few seconds, so authentications write nothing
// themselves. Safe to use from several threads at once.
class RegistrationUses {
  public:
    void note(std::string_view client_id, std::int64_t at, std::string_view key);
    std::vector<RegistrationUse> take();

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, RegistrationUse> pending_;  // under mutex_
};

// The row count and every row's secret and key checked against key: empty when they all
// pass, else one line per problem.
std::vector<std::string> check_store_rows(SiteStore& store, const StoreKey& key);

}  // namespace vtapa

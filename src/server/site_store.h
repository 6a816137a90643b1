// The site's registrations, behind one interface with two homes: an SQLite file (the
// embedded default) and a PostgreSQL database that several servers share. Both keep the
// same rows:
//
//   registrations(client_id     text primary key,  the 38-character braced identifier
//                 public_key    bytes,             the client's key, re-encoded by us
//                 secret        bytes,             nonce 12 | AES-256-GCM(secret) | tag 16
//                 registered_at integer)           seconds since 1970, UTC
//   store_meta(name text primary key, value bytes)
//                 "key-check": HMAC-SHA256(store key, a fixed label), binding the store to
//                 the site key it was made with
//
// The secret is sealed under a key derived from the site key, with the client identifier
// as associated data, so a copy of the store alone gives no secret away and a sealed secret
// moved into another row does not open. add() returns true only once the row is durable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/rsa_key.h"

namespace vtapa {

using StoreKey = std::array<std::uint8_t, 32>;

// The store key of a site key: HKDF-SHA256 over its private exponent. nullopt when the key
// has no private part.
std::optional<StoreKey> store_key_from_site_key(const RsaKey& site_key);

struct SiteRegistration {
    std::string client_id;
    std::vector<std::uint8_t> public_blob;
    std::string secret;
    std::int64_t registered_at = 0;  // seconds since 1970, UTC

    SiteRegistration() = default;
    SiteRegistration(const SiteRegistration&) = default;
    SiteRegistration& operator=(const SiteRegistration&) = default;
    ~SiteRegistration();
};

// A row as it is kept: the secret still sealed.
struct StoredRow {
    std::string client_id;
    std::vector<std::uint8_t> public_blob;
    std::vector<std::uint8_t> sealed_secret;
    std::int64_t registered_at = 0;
};

enum class StoreLookup { kFound, kMissing, kError };
enum class StoreRemoval { kRemoved, kMissing, kError };

// Seals and opens secrets, and makes the key-check value, with one store key.
class StoreSealer {
  public:
    explicit StoreSealer(const StoreKey& key) : key_(key) {}
    ~StoreSealer();
    StoreSealer(const StoreSealer&) = delete;
    StoreSealer& operator=(const StoreSealer&) = delete;

    std::vector<std::uint8_t> seal(std::string_view client_id, std::string_view secret) const;
    bool open(std::string_view client_id, std::span<const std::uint8_t> sealed,
              std::string& secret) const;
    std::vector<std::uint8_t> key_check() const;

  private:
    StoreKey key_;
};

// Safe to use from several threads at once.
class SiteStore {
  public:
    virtual ~SiteStore();

    // Adds a registration; true only once it is durable. False when it could not be stored
    // (also when the identifier is taken already).
    bool add(const SiteRegistration& registration);
    // kError when the row is there but its secret does not open with this store's key, or
    // the store cannot be read.
    StoreLookup find(std::string_view client_id, SiteRegistration& out);

    // Raw rows, for the admin commands; each false stops the walk. False on a store error.
    virtual bool each_row(const std::function<bool(const StoredRow&)>& visit) = 0;
    virtual std::optional<StoredRow> row(std::string_view client_id, bool& error) = 0;
    virtual std::optional<std::uint64_t> count() = 0;
    virtual StoreRemoval remove(std::string_view client_id) = 0;
    // The store's own consistency check (SQLite's quick_check; the tables' shape for
    // PostgreSQL). Empty when it passes, else what it found.
    virtual std::string integrity_problem() = 0;
    // The stored key-check value; nullopt when there is none yet.
    virtual std::optional<std::vector<std::uint8_t>> key_check(bool& error) = 0;
    // Stores the key-check value when there is none; true when the stored value is now
    // value (it may have been there already, or put by another server first).
    virtual bool set_key_check_if_absent(std::span<const std::uint8_t> value) = 0;
    // Where the registrations are, for messages (never a password).
    virtual std::string where() const = 0;

    // With a sealer, find() and add() work; without one only the raw operations do.
    void use_sealer(std::unique_ptr<StoreSealer> sealer) { sealer_ = std::move(sealer); }

  protected:
    virtual bool insert(const StoredRow& row) = 0;

  private:
    std::unique_ptr<StoreSealer> sealer_;
};

// How many connections a store may open to its database at once.
struct StoreOptions {
    unsigned connections = 4;
};

// Opens the store named by store_name: "postgresql://..." or "postgres://..." for PostgreSQL,
// anything else an SQLite file (created 0600 with its tables when missing). Runs the
// integrity check. With a store key, binds an unbound store to it and refuses a store
// bound to another key (or whose rows do not open with it). Null with error set on failure.
std::unique_ptr<SiteStore> open_site_store(const std::string& store_name, const StoreKey* key,
                                           const StoreOptions& options, std::string& error);

bool is_postgresql_name(std::string_view store_name);

// The row count and every row's secret and key checked against key: empty when they all
// pass, else one line per problem.
std::vector<std::string> check_store_rows(SiteStore& store, const StoreKey& key);

}  // namespace vtapa

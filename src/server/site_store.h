// The site's registrations: one row per client identifier with the client's public key
// blob, its shared secret and the time of registration, in an SQLite file that survives a
// restart. The secret is kept sealed under a key derived from the site key, so a copy of the
// store alone gives no client's secret away.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

enum class StoreLookup { kFound, kMissing, kError };

// Safe to use from several threads at once.
class SiteStore {
  public:
    // Opens path, creating it (mode 0600) with its table when missing; an existing file is
    // made 0600 as well. Null with error set on failure.
    static std::unique_ptr<SiteStore> open(const std::string& path, const StoreKey& key,
                                           std::string& error);
    ~SiteStore();
    SiteStore(const SiteStore&) = delete;
    SiteStore& operator=(const SiteStore&) = delete;

    // Adds a registration; false when it could not be stored (also when the identifier is
    // taken already).
    bool add(const SiteRegistration& registration);

    // kError when the row is there but its secret does not open with this store's key (the
    // store was made with another site key) or the file cannot be read.
    StoreLookup find(std::string_view client_id, SiteRegistration& out);

  private:
    SiteStore(sqlite3* db, const StoreKey& key) : db_(db), key_(key) {}
    sqlite3* db_;
    StoreKey key_;
    std::mutex mutex_;
};

}  // namespace vtapa

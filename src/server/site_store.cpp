// SPDX-License-Identifier: Apache-2.0
#include "server/site_store.h"

#include <openssl/crypto.h>

#include "server/client_key_policy.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace vtapa {

namespace {
// One slot per thread, so two threads failing at the same moment each read their own error and no
// lock is needed.
thread_local StoreError t_store_error;
}  // namespace

// There is no default case, so a compiler can point out an enumerator added without a name. The
// return after the switch covers a value outside the enumeration.
const char* store_failure_name(StoreFailure f) {
    switch (f) {
        case StoreFailure::kUnavailable:
            return "unavailable";
        case StoreFailure::kFailed:
            return "failed";
        case StoreFailure::kUnreadable:
            return "unreadable_row";
    }
    return "failed";
}

// The reference is to this thread's own slot, which the thread's next failure overwrites: copy
// what must outlive another store call. Success does not clear it, so it means something only
// right after a reported error.
const StoreError& last_store_error() {
    return t_store_error;
}

void set_store_error(StoreFailure kind, std::string text) {
    t_store_error.kind = kind;
    t_store_error.text = std::move(text);
}

SiteStore::~SiteStore() = default;

// Leaves last_used_at at 0 and last_key empty, which a row uses to say that the client has never
// authenticated.
bool SiteStore::add(const SiteRegistration& r) {
    if (!sealer_ || r.secret.empty() || r.client_id.empty()) return false;
    StoredRow row;
    row.client_id = r.client_id;
    row.public_blob = r.public_blob;
    row.registered_at = r.registered_at;
    row.sealed_secret = sealer_->seal(r.client_id, r.secret);
    // An empty result from seal() stops here, before insert(), so no row is written without its
    // secret.
    return !row.sealed_secret.empty() && insert(row);
}

StoreLookup SiteStore::find(std::string_view client_id, SiteRegistration& out) {
    if (!sealer_) return StoreLookup::kError;
    bool error = false;
    // The error flag is tested before the empty optional: a failed read also yields no row, and
    // must not be reported as a client that does not exist.
    std::optional<StoredRow> r = row(client_id, error);
    if (error) return StoreLookup::kError;
    if (!r) return StoreLookup::kMissing;
    return open_row(client_id, *r, out);
}

// Fills out only after the secret has opened, so on kError the caller's object is unchanged. On
// success the public blob has been moved out of row, while its sealed secret stays.
StoreLookup SiteStore::open_row(std::string_view client_id, StoredRow& row, SiteRegistration& out) {
    if (!sealer_) return StoreLookup::kError;
    WipedText secret;
    bool by_previous = false;
    if (!sealer_->open(client_id, row.sealed_secret, secret, &by_previous)) {
        set_store_error(StoreFailure::kUnreadable,
                        "the secret of " + std::string(client_id) +
                            " does not open with the site key (a row of another store?)");
        return StoreLookup::kError;
    }
    // Re-sealed under the current key: a failure only leaves it for the next time.
    if (by_previous) {
        const std::vector<std::uint8_t> now = sealer_->seal(client_id, secret);
        // Passing the old sealed bytes makes this a compare-and-set: if another thread or server
        // has changed the row since it was read, that newer value stays. The result is ignored
        // because the secret is already open and the lookup can succeed either way.
        if (!now.empty()) reseal(client_id, row.sealed_secret, now);
    }
    out.client_id.assign(client_id);
    out.public_blob = std::move(row.public_blob);
    out.secret = std::move(secret);
    out.registered_at = row.registered_at;
    return StoreLookup::kFound;
}

namespace {

// libpq's keywords that may begin its "key=value" form.
constexpr std::string_view kConninfoKeywords[] = {
    "host",
    "hostaddr",
    "port",
    "dbname",
    "user",
    "password",
    "passfile",
    "service",
    "sslmode",
    "sslrootcert",
    "sslcert",
    "sslkey",
    "options",
    "application_name",
    "connect_timeout",
    "target_session_attrs",
    "channel_binding",
    "gssencmode",
    "sslcompression",
    "krbsrvname",
};

// Two empty vectors count as different, so a key check that is absent or could not be computed
// never passes for a match. The sizes are compared first because CRYPTO_memcmp reads the same
// length from both sides.
bool equal_bytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The tests run from the most specific form to the least, and a plain path is what remains.
// "host=db" gives kPostgres, "colour=red" and "file:x" give kUnknown, "data.db" gives kSqlite.
// Matching is case-sensitive.
StoreKind store_kind(std::string_view name) {
    if (name.starts_with("postgresql://") || name.starts_with("postgres://"))
        return StoreKind::kPostgres;
    std::size_t n = 0;
    while (n < name.size() && ((name[n] >= 'a' && name[n] <= 'z') || name[n] == '_')) ++n;
    // Spaces before the equals sign are allowed, so "host = db" is read like "host=db": n stays 4,
    // the length of the word, while eq moves on to 5.
    std::size_t eq = n;
    while (eq < name.size() && name[eq] == ' ') ++eq;
    if (n > 0 && eq < name.size() && name[eq] == '=') {
        for (std::string_view k : kConninfoKeywords)
            if (name.substr(0, n) == k) return StoreKind::kPostgres;
        return StoreKind::kUnknown;
    }
    // A scheme of another kind ("sqlite://", "mysql://", "file:") is no path we take as one.
    const std::size_t colon = name.find(':');
    // A colon counts as ending a scheme only when something precedes it and no slash does:
    // "./a:b.db" and ":memory:" stay SQLite names, while "C:x" is refused as a scheme.
    if (colon != std::string_view::npos && colon > 0 &&
        name.substr(0, colon).find('/') == std::string_view::npos) {
        bool scheme = true;
        for (char c : name.substr(0, colon))
            scheme = scheme && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
        if (scheme) return StoreKind::kUnknown;
    }
    return name.empty() ? StoreKind::kUnknown : StoreKind::kSqlite;
}

bool is_postgresql_name(std::string_view store_name) {
    return store_kind(store_name) == StoreKind::kPostgres;
}

// Decides by the wording of the message, so the prefix must stay the same as the one the
// PostgreSQL store writes. The other errors of open_site_store, such as a store bound to another
// key, begin differently and are not waited for.
bool store_may_come_up(const std::string& store_name, const std::string& error) {
    return is_postgresql_name(store_name) && error.starts_with("cannot connect to ");
}

namespace {

// Binds the store to the key (and, in a rotation, the previous one), or finds it bound so.
bool bind_to_key(SiteStore& store, const StoreKey& key, const StoreKey* previous,
                 std::string& error) {
    auto sealer = previous ? std::make_unique<StoreSealer>(key, *previous)
                           : std::make_unique<StoreSealer>(key);
    const std::vector<std::uint8_t> want = sealer->key_check();
    const std::vector<std::uint8_t> want_previous = sealer->previous_key_check();
    const std::string other = store.where() + " belongs to another site key";
    bool failed = false;
    std::optional<std::vector<std::uint8_t>> have = store.key_check(failed);
    if (failed || want.empty()) {
        error = "cannot read the key check of " + store.where();
        return false;
    }
    if (!have) {
        // A store from before the key check: its rows must open with this key (or, in a
        // rotation, the previous one, which it is then bound to).
        std::optional<bool> opens, by_previous_key;
        // The visitor returns false after the first row, so one row decides for the whole store.
        // With no rows, opens stays unset and the store is bound to the current key.
        if (!store.each_row([&](const StoredRow& r) {
                WipedText secret;
                bool by_previous = false;
                opens = sealer->open(r.client_id, r.sealed_secret, secret, &by_previous);
                by_previous_key = by_previous;
                return false;
            })) {
            error = "cannot read " + store.where();
            return false;
        }
        if (opens && !*opens) {
            error = other;
            return false;
        }
        // If the sampled row opened only with the previous key, the store is first bound to that
        // one. The code below then finds have equal to want_previous and begins the rotation as
        // for a store that was bound all along.
        const auto& bound = by_previous_key.value_or(false) ? want_previous : want;
        if (!store.set_key_check_if_absent(bound)) {
            error = other + " (or its key check cannot be stored)";
            return false;
        }
        have = bound;
    }
    std::optional<std::vector<std::uint8_t>> have_previous =
        store.meta(SiteStore::kPreviousKeyCheckName, failed);
    if (failed) {
        error = "cannot read the key check of " + store.where();
        return false;
    }
    // Both names change in one transaction, so a stop in between cannot leave the new key bound
    // with no trace of the old one while rows still need it.
    const auto set_both = [&] {
        return store.set_meta({{std::string(SiteStore::kKeyCheckName), want},
                               {std::string(SiteStore::kPreviousKeyCheckName), want_previous}});
    };
    if (equal_bytes(*have, want)) {
        if (previous) {
            // A restart in the middle of a rotation finds both checks in place and writes nothing.
            // A write is needed when no previous key is recorded, or a different one.
            if ((!have_previous || !equal_bytes(*have_previous, want_previous)) && !set_both()) {
                error = "cannot store the key checks of " + store.where();
                return false;
            }
        } else if (have_previous) {
            // The previous key retires: only when no secret needs it any more.
            std::uint64_t left = 0;
            if (!store.each_row([&](const StoredRow& r) {
                    WipedText secret;
                    // The sealer holds only the current key in this branch, so every row that does
                    // not open is counted, whatever the reason. The walk goes on to the end to
                    // give the full number.
                    if (!sealer->open(r.client_id, r.sealed_secret, secret)) ++left;
                    return true;
                })) {
                error = "cannot read " + store.where();
                return false;
            }
            if (left > 0) {
                error = std::to_string(left) + " registrations of " + store.where() +
                        " are still sealed under the previous site key: serve once more with "
                        "previous-key, which re-seals them";
                return false;
            }
            // With this row gone, the next start without a previous key skips the walk over all
            // the rows.
            if (!store.set_meta({{std::string(SiteStore::kPreviousKeyCheckName), std::nullopt}})) {
                error = "cannot store the key checks of " + store.where();
                return false;
            }
        }
    } else if (previous && equal_bytes(*have, want_previous)) {
        // The rotation begins: the binding names the new key first, the old one after it.
        if (!set_both()) {
            error = "cannot store the key checks of " + store.where();
            return false;
        }
    } else {
        error = other;
        return false;
    }
    // Runs at every start that is given a previous key, not just the first, so a pass that was cut
    // short is picked up again. The binding already names both keys by now, which keeps a half
    // re-sealed store openable.
    if (previous) {
        // Every secret still sealed under the previous key is sealed under the new one.
        std::vector<StoredRow> old;
        // The walk only collects, and the writes begin once it has ended, so no row is changed
        // while rows are still being read. A row that opens with neither key is passed over here
        // and fails later in find().
        if (!store.each_row([&](const StoredRow& r) {
                WipedText secret;
                bool by_previous = false;
                if (sealer->open(r.client_id, r.sealed_secret, secret, &by_previous) &&
                    by_previous) {
                    // Keeps the identifier and the sealed bytes only. The opened secret ends with
                    // each visit, so the plain secrets of the whole store are never held together;
                    // each is opened again just before it is re-sealed.
                    StoredRow keep;
                    keep.client_id = r.client_id;
                    keep.sealed_secret = r.sealed_secret;
                    old.push_back(std::move(keep));
                }
                return true;
            })) {
            error = "cannot read " + store.where();
            return false;
        }
        for (const StoredRow& r : old) {
            WipedText secret;
            sealer->open(r.client_id, r.sealed_secret, secret);
            const std::vector<std::uint8_t> now = sealer->seal(r.client_id, secret);
            if (now.empty() || !store.reseal(r.client_id, r.sealed_secret, now)) {
                error = "cannot re-seal the registrations of " + store.where() + ": " +
                        last_store_error().text;
                return false;
            }
        }
    }
    // Handed over last, so a store that failed any step above never gets a sealer, and add() and
    // find() refuse to work without one.
    store.use_sealer(std::move(sealer));
    return true;
}

}  // namespace

// Without a key the binding is skipped and previous_key is ignored: the store then has no sealer
// and serves raw row operations only.
std::unique_ptr<SiteStore> open_site_store(const std::string& store_name, const StoreKey* key,
                                           const StoreOptions& options, std::string& error) {
    std::unique_ptr<SiteStore> store;
    switch (store_kind(store_name)) {
        case StoreKind::kPostgres:
            store = open_postgres_store(store_name, options, error);
            break;
        case StoreKind::kSqlite:
            store = open_sqlite_store(store_name, options.create, error);
            break;
        case StoreKind::kUnknown:
            error = "not a store: " + store_name +
                    " (an SQLite file's path, a postgresql:// URI, or libpq's key=value form)";
            return nullptr;
    }
    if (!store) return nullptr;
    // Checked before binding, since binding may write key checks and re-sealed secrets, which must
    // not go into a damaged store.
    if (std::string problem = store->integrity_problem(); !problem.empty()) {
        error = store->where() + " fails its check: " + problem;
        return nullptr;
    }
    if (key && !bind_to_key(*store, *key, options.previous_key, error)) return nullptr;
    return store;
}

void RegistrationUses::note(std::string_view client_id, std::int64_t at, std::string_view key) {
    std::lock_guard lock(mutex_);
    RegistrationUse& u = pending_[std::string(client_id)];
    if (u.client_id.empty()) u.client_id.assign(client_id);
    // Time and key change together, so the entry always describes one authentication. Notes at 100
    // with key A and then at 90 with key B leave 100 and A; at equal times the later call wins.
    if (at >= u.at) {
        u.at = at;
        u.key.assign(key);
    }
}

// Empties the collection: the caller now holds the only copy, in no particular order, and what it
// does not write is lost.
std::vector<RegistrationUse> RegistrationUses::take() {
    std::unordered_map<std::string, RegistrationUse> taken;
    {
        std::lock_guard lock(mutex_);
        // Swapping with an empty map keeps the lock short however many entries there are; the
        // copying out happens after it is released, while note() can already fill the new map.
        taken.swap(pending_);
    }
    std::vector<RegistrationUse> out;
    out.reserve(taken.size());
    for (auto& [id, use] : taken) out.push_back(std::move(use));
    return out;
}

// Builds a sealer of its own from key, so it works on a store opened without one, and it writes
// nothing. It knows no previous key, so a row still sealed under one is listed as not opening.
std::vector<std::string> check_store_rows(SiteStore& store, const StoreKey& key) {
    std::vector<std::string> problems;
    const StoreSealer sealer(key);
    bool failed = false;
    std::optional<std::vector<std::uint8_t>> check = store.key_check(failed);
    const std::vector<std::uint8_t> want = sealer.key_check();
    if (failed)
        problems.push_back("the key check cannot be read");
    else if (!check)
        problems.push_back("no key check row: the store is bound to no site key yet");
    else if (*check != want)
        problems.push_back("the key check row names another site key");
    const bool walked = store.each_row([&](const StoredRow& r) {
        WipedText secret;
        if (!sealer.open(r.client_id, r.sealed_secret, secret))
            problems.push_back(r.client_id + ": the secret does not open with this site key");
        else if (secret.empty())
            problems.push_back(r.client_id + ": the secret is empty");
        RsaKeyPtr client;
        // Re-encodes the stored key and compares the bytes: a key can be acceptable and still be
        // listed because it is stored in another form. This check is separate from the secret's,
        // so one row can add two lines.
        auto canonical = canonical_client_blob(r.public_blob, client);
        if (!canonical)
            problems.push_back(r.client_id + ": the public key is not one the site takes");
        else if (*canonical != r.public_blob)
            problems.push_back(r.client_id + ": the public key is not stored re-encoded");
        return true;
    });
    // Added to the problems found before the walk broke off, so a partial result is never mistaken
    // for a complete one.
    if (!walked) problems.push_back("the rows cannot be read");
    return problems;
}

}  // namespace vtapa

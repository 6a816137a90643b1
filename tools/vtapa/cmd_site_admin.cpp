// SPDX-License-Identifier: Apache-2.0
// vtapa site admin: the registrations of a site's store, for its operator.
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/calendar.h"
#include "base/number_text.h"
#include "command.h"
#include "crypto/key_blob.h"
#include "server/site_config.h"
#include "server/site_exchange.h"
#include "server/site_key.h"
#include "server/site_log.h"
#include "server/site_store.h"
#include "server/sqlite_store.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "site admin";
constexpr std::int64_t kDay = 24 * 3600;

// "2048-bit, exponent 17, sha256 AB12..." of a stored public key, never a secret.
std::string key_text(const StoredRow& r) {
    RsaKeyPtr key;
    std::string out;
    // Only a return of exactly 1 means that key was filled in. Anything else becomes words in the
    // text instead of an error, so show still prints a row whose key is damaged.
    if (decode_public_blob(r.public_blob, key) == 1)
        out = std::to_string(BN_num_bits(key->n.get())) + "-bit, exponent " +
              std::to_string(BN_get_word(key->e.get()));
    else
        out = "undecodable key";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The fingerprint covers the stored blob bytes, not the decoded numbers, so an undecodable key
    // gets one too, and two encodings of one key would differ. If the digest fails, the text
    // simply ends without it.
    if (EVP_Digest(r.public_blob.data(), r.public_blob.size(), digest, &n, EVP_sha256(), nullptr)) {
        out += ", sha256 ";
        for (unsigned i = 0; i < n; ++i) {
            // Room for two hex digits and the closing NUL. The zero padding turns a byte of 10
            // into "0a", so the 32 bytes of a SHA-256 digest give 64 digits.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", digest[i]);
            out += hex;
        }
    }
    return out;
}

std::string stamp(std::int64_t seconds) {
    return rfc3339_utc(seconds * 1000, Rfc3339::kSeconds);
}

// The site keys the admin was given, to name the key fingerprints of the last-use column.
struct SiteKeys {
    RsaKeyPtr key, previous;
    std::string key_id, previous_id;

    // "1a2b... (current)" for a fingerprint; "-" for none.
    std::string name(const std::string& fingerprint) const {
        if (fingerprint.empty()) return "-";
        if (fingerprint == key_id) return fingerprint + " (current)";
        if (fingerprint == previous_id) return fingerprint + " (previous)";
        return fingerprint;
    }
};

bool load_key(const std::string& path, RsaKeyPtr& key, std::string& id, std::string& error) {
    if (path.empty()) return true;
    key = load_site_key(path, error);
    if (!key) return false;
    id = site_key_fingerprint(*key);
    return true;
}

std::string last_use(const StoredRow& r, const SiteKeys& keys) {
    return r.last_used_at ? stamp(r.last_used_at) + " key " + keys.name(r.last_key)
                          : std::string("never");
}

// "365" or "365d": a number of days, at least one.
std::optional<std::int64_t> read_days(std::string text) {
    if (!text.empty() && text.back() == 'd') text.pop_back();
    const std::optional<std::uint64_t> n = read_number(text, Digits::kDecimal, 100000);
    if (!n || *n == 0) return std::nullopt;
    return std::int64_t(*n);
}

int run_restore(SiteStore& target, const std::string& from, const SiteKeys& keys) {
    std::string error;
    StoreOptions read_only;
    read_only.connections = 1;
    read_only.create = false;
    if (store_kind(from) != StoreKind::kSqlite)
        return failure(kName, "restore takes a backup file (an SQLite store): " + from);
    std::unique_ptr<SiteStore> backup = open_site_store(from, nullptr, read_only, error);
    if (!backup) return failure(kName, error);
    // The backup must be of this site key, and every row of it whole.
    std::optional<StoreKey> store_key = store_key_from_site_key(*keys.key);
    if (!store_key) return failure(kName, "cannot derive the store key");
    const std::vector<std::string> problems = check_store_rows(*backup, *store_key);
    store_key.reset();  // wiped as it goes
    if (!problems.empty()) {
        for (const std::string& p : problems) std::printf("%s\n", p.c_str());
        return failure(kName, from + " is not a whole backup of this site key's store (" +
                                  std::to_string(problems.size()) + " problems)");
    }
    StoreMeta meta;
    for (std::string_view name : {SiteStore::kKeyCheckName, SiteStore::kPreviousKeyCheckName}) {
        bool failed = false;
        std::optional<std::vector<std::uint8_t>> value = backup->meta(name, failed);
        if (failed) return failure(kName, "cannot read " + backup->where());
        if (value) meta.emplace_back(std::string(name), std::move(*value));
    }
    // A store bound to another key is another site's: never overwritten.
    bool failed = false;
    std::optional<std::vector<std::uint8_t>> bound = target.key_check(failed);
    if (failed) return failure(kName, "cannot read " + target.where());
    if (bound && (meta.empty() || *bound != meta.front().second))
        return failure(kName, target.where() + " belongs to another site key: nothing restored");
    std::vector<StoredRow> rows;
    if (!backup->each_row([&](const StoredRow& r) {
            rows.push_back(r);
            return true;
        }))
        return failure(kName, "cannot read " + backup->where());
    if (!target.replace_all(rows, meta))
        return failure(kName,
                       "cannot restore into " + target.where() + ": " + last_store_error().text);
    std::printf("restored %zu registrations from %s into %s\n", rows.size(), from.c_str(),
                target.where().c_str());
    return kOk;
}

int run_prune(SiteStore& store, std::int64_t days, bool dry_run, const SiteKeys& keys) {
    const std::int64_t before = unix_seconds_now() - days * kDay;
    std::vector<StoredRow> unused;
    if (!store.each_row([&](const StoredRow& r) {
            if ((r.last_used_at ? r.last_used_at : r.registered_at) < before) unused.push_back(r);
            return true;
        }))
        return failure(kName, "cannot read " + store.where());
    std::size_t pruned = 0;
    for (const StoredRow& r : unused) {
        if (!dry_run && store.remove(r.client_id) == StoreRemoval::kError)
            return failure(kName,
                           "cannot change " + store.where() + ": " + last_store_error().text);
        std::printf("%s %s registered %s last used %s\n", dry_run ? "unused" : "pruned",
                    r.client_id.c_str(), stamp(r.registered_at).c_str(), last_use(r, keys).c_str());
        ++pruned;
    }
    std::printf("%zu registrations unused for %lld days%s\n", pruned, static_cast<long long>(days),
                dry_run ? " (nothing removed)" : " removed");
    return kOk;
}

int run_admin(const std::vector<std::string>& args) {
    SiteConfig config;
    std::vector<std::string> words;
    std::string error, unused_for;
    bool dry_run = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--config" || a == "--store" || a == "--key" || a == "--previous-key" ||
            a == "--unused-for") {
            if (i + 1 >= args.size()) return usage_error(kName, "missing value after " + a);
            const std::string& v = args[++i];
            if (a == "--config" && !apply_config_file(v, config, error))
                return usage_error(kName, error);
            if (a == "--store") config.store = v;
            if (a == "--key") config.key_path = v;
            if (a == "--previous-key") config.previous_key_path = v;
            if (a == "--unused-for") unused_for = v;
        } else if (a == "--dry-run") {
            dry_run = true;
        } else if (a.starts_with("--")) {
            return usage_error(kName, "unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        return usage_error(
            kName, "needs list, count, show, revoke, backup, restore, prune, check or fingerprint");
    const std::string& what = words[0];
    const bool takes_argument =
        what == "show" || what == "revoke" || what == "backup" || what == "restore";
    if (what != "list" && what != "count" && what != "check" && what != "prune" &&
        what != "fingerprint" && !takes_argument)
        return usage_error(kName, "unknown subcommand " + what);
    if (words.size() != (takes_argument ? 2u : 1u))
        return usage_error(kName, what + (takes_argument ? " takes one argument" : " takes none"));
    if ((what == "prune") != !unused_for.empty() || (dry_run && what != "prune"))
        return usage_error(kName,
                           "--unused-for DAYS (and --dry-run) go with prune, and prune "
                           "needs --unused-for");
    std::optional<std::int64_t> days;
    if (what == "prune" && !(days = read_days(unused_for)))
        return usage_error(kName, "--unused-for takes a number of days (365 or 365d)");

    SiteKeys keys;
    if (!load_key(config.key_path, keys.key, keys.key_id, error) ||
        !load_key(config.previous_key_path, keys.previous, keys.previous_id, error))
        return failure(kName, error);
    if (what == "fingerprint") {
        if (!keys.key) return usage_error(kName, "fingerprint needs --key (or --config)");
        std::printf("key %s\n", keys.key_id.c_str());
        if (keys.previous) std::printf("previous-key %s\n", keys.previous_id.c_str());
        return kOk;
    }
    if (config.store.empty()) return usage_error(kName, "needs --store (or --config)");
    if ((what == "check" || what == "restore") && !keys.key)
        return usage_error(kName, what + " needs --key (or --config)");

    std::optional<StoreKey> key;
    if (what == "check") {
        key = store_key_from_site_key(*keys.key);
        if (!key) return failure(kName, "cannot derive the store key");
    }
    // The key binds and checks the store only in `check`; the others need no key. Only a
    // restore may make a store: the others need one that is there.
    StoreOptions options;
    options.connections = 1;
    options.create = what == "restore";
    std::unique_ptr<SiteStore> store = open_site_store(config.store, nullptr, options, error);
    if (!store) return failure(kName, error);

    if (what == "count") {
        auto n = store->count();
        if (!n) return failure(kName, "cannot count the rows of " + store->where());
        std::printf("%llu\n", static_cast<unsigned long long>(*n));
        return kOk;
    }
    if (what == "list") {
        const bool ok = store->each_row([&](const StoredRow& r) {
            std::printf("%s %s last-used %s\n", r.client_id.c_str(), stamp(r.registered_at).c_str(),
                        last_use(r, keys).c_str());
            return true;
        });
        return ok ? kOk : failure(kName, "cannot read " + store->where());
    }
    if (what == "show") {
        bool failed = false;
        auto row = store->row(words[1], failed);
        if (failed) return failure(kName, "cannot read " + store->where());
        if (!row) return failure(kName, "no registration " + words[1]);
        std::printf("client %s\nregistered %s\nlast used %s\nkey %s\n", row->client_id.c_str(),
                    stamp(row->registered_at).c_str(), last_use(*row, keys).c_str(),
                    key_text(*row).c_str());
        return kOk;
    }
    if (what == "revoke") {
        switch (store->remove(words[1])) {
            case StoreRemoval::kRemoved:
                std::printf("revoked %s\n", words[1].c_str());
                return kOk;
            case StoreRemoval::kMissing:
                return failure(kName, "no registration " + words[1]);
            case StoreRemoval::kError:
                break;
        }
        return failure(kName, "cannot change " + store->where() + ": " + last_store_error().text);
    }
    if (what == "backup") {
        const long long n = write_sqlite_backup(*store, words[1], error);
        if (n < 0) return failure(kName, error);
        std::printf("%lld registrations in %s\n", n, words[1].c_str());
        return kOk;
    }
    if (what == "restore") return run_restore(*store, words[1], keys);
    if (what == "prune") return run_prune(*store, *days, dry_run, keys);
    // check: the store's own check ran when it opened; now the binding and every row.
    const std::vector<std::string> problems = check_store_rows(*store, *key);
    key.reset();  // wiped as it goes
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (!problems.empty()) return failure(kName, std::to_string(problems.size()) + " problems");
    std::printf("%s: ok, %llu registrations\n", store->where().c_str(),
                static_cast<unsigned long long>(store->count().value_or(0)));
    return kOk;
}

const Command admin_command{
    kName, "list, show, revoke, back up, restore, prune and check a site's registrations",
    "usage: vtapa site admin [--config FILE] [--store STORE] [--key SITE_KEY.pem]\n"
    "                        [--previous-key OLD_KEY.pem] COMMAND\n\n"
    "STORE is the store of `vtapa site serve`: an SQLite file, postgresql://... or libpq's\n"
    "key=value form; --config takes it (and the keys) from the server's config file. A\n"
    "PostgreSQL password comes from the file $PGPASSFILE names (mode 0600), never from the\n"
    "command line. Only restore creates a store; every other command needs one that is there.\n"
    "Commands:\n"
    "  list            one line per registration: client identifier, time registered (UTC),\n"
    "                  and its last authentication with the fingerprint of the site key the\n"
    "                  client sealed to (named current or previous when --key or\n"
    "                  --previous-key is given), or \"never\"; written a few seconds late\n"
    "  count           the number of registrations\n"
    "  show ID         the registration of client ID: times, and its key's size, exponent\n"
    "                  and SHA-256 fingerprint (never its secret)\n"
    "  revoke ID       removes the registration of client ID; its next authentication gets\n"
    "                  the keyword: enabled, which makes the client drop its record, so that\n"
    "                  it can register again\n"
    "  backup FILE     copies every registration into FILE, a new SQLite store (mode 0600,\n"
    "                  written whole or not at all, never over an existing file) that\n"
    "                  `site serve --store FILE` opens and `restore` reads\n"
    "  restore FILE    replaces every registration of STORE (SQLite or PostgreSQL; made when\n"
    "                  missing) with those of the backup FILE, in one transaction; refused\n"
    "                  when FILE is not a whole backup of the store of --key, or STORE belongs\n"
    "                  to another site key. Clients registered after the backup then get the\n"
    "                  keyword: enabled, and register again\n"
    "  prune --unused-for DAYS [--dry-run]\n"
    "                  removes (with --dry-run: lists) the registrations not used to\n"
    "                  authenticate for DAYS days (never used: counted from the registration)\n"
    "  check           the store's own check, its binding to the site key (--key), and every\n"
    "                  row: its secret opens, its key is one the site takes, stored re-encoded\n"
    "  fingerprint     the fingerprints of --key (and --previous-key), as list shows them\n"
    "The secrets stay sealed under the site key in every copy.\n\n"
    "Exit status: 0 done; 1 failure (check: problems found, one a line); 2 usage error.\n",
    run_admin};

}  // namespace
}  // namespace vtapa::tool

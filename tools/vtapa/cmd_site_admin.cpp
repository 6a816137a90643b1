// vtapa site admin: the registrations of a site's store, for its operator.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "base/calendar.h"
#include "command.h"
#include "crypto/key_blob.h"
#include "server/site_config.h"
#include "server/site_key.h"
#include "server/site_log.h"
#include "server/site_store.h"
#include "server/sqlite_store.h"

namespace vtapa::tool {
namespace {

// Reads or changes the registrations of a site directly in its store, one subcommand per run.
// Options and words are sorted out first, and the word count is checked before the store is
// opened, so a mistyped command never reaches it. The branches for count, list, show, revoke and
// backup each return, and what falls through to the end is check. Only check loads the site key,
// and it does so before the store is opened. Failures leave through usage_error or failure, whose
// return value becomes the exit status.
constexpr const char* kName = "site admin";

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

int run_admin(const std::vector<std::string>& args) {
    SiteConfig config;
    std::vector<std::string> words;
    std::string error;
    // Words are only collected here and judged after the loop, so options may stand before or
    // after the subcommand. Options take effect in the order given: a --store or --key that
    // follows --config replaces what the file set.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--config" || a == "--store" || a == "--key") {
            if (i + 1 >= args.size()) return usage_error(kName, "missing value after " + a);
            // Stepping i here consumes the value, so even a value that begins with "--" is not
            // read again as an option.
            const std::string& v = args[++i];
            if (a == "--config" && !apply_config_file(v, config, error))
                return usage_error(kName, error);
            if (a == "--store") config.store = v;
            if (a == "--key") config.key_path = v;
        } else if (a.starts_with("--")) {
            return usage_error(kName, "unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        return usage_error(kName, "needs list, count, show, revoke, backup or check");
    const std::string& what = words[0];
    const bool takes_argument = what == "show" || what == "revoke" || what == "backup";
    if (what != "list" && what != "count" && what != "check" && !takes_argument)
        return usage_error(kName, "unknown subcommand " + what);
    // The subcommand itself is words[0], so show, revoke and backup need exactly 2 words and the
    // others exactly 1. Both "show" alone and "list X" are refused.
    if (words.size() != (takes_argument ? 2u : 1u))
        return usage_error(kName, what + (takes_argument ? " takes one argument" : " takes none"));
    if (config.store.empty()) return usage_error(kName, "needs --store (or --config)");

    // Stays empty for every subcommand but check. The check at the end dereferences it without a
    // test, relying on this block to have returned when no key could be derived.
    std::optional<StoreKey> key;
    if (what == "check") {
        if (config.key_path.empty()) return usage_error(kName, "check needs --key (or --config)");
        RsaKeyPtr site_key = load_site_key(config.key_path, error);
        if (site_key) key = store_key_from_site_key(*site_key);
        // The fixed text serves when no message was left behind, such as for a site key that loads
        // but yields no store key.
        if (!key) return failure(kName, error.empty() ? "cannot derive the store key" : error);
    }
    // The key binds and checks the store only in `check`; the others need no key.
    std::unique_ptr<SiteStore> store = open_site_store(config.store, nullptr, {1}, error);
    if (!store) return failure(kName, error);

    if (what == "count") {
        auto n = store->count();
        // An empty optional is a failed count, which differs from a count of 0: an empty store
        // prints 0 and succeeds.
        if (!n) return failure(kName, "cannot count the rows of " + store->where());
        std::printf("%llu\n", static_cast<unsigned long long>(*n));
        return kOk;
    }
    if (what == "list") {
        // Rows are printed while the store is being read, so a read that fails midway leaves its
        // earlier lines on standard output. Only the exit status tells a complete list from a
        // partial one.
        const bool ok = store->each_row([](const StoredRow& r) {
            // The stored time is multiplied by 1000 for the formatter, here and in show; both must
            // use the same factor to print the same time for a row.
            std::printf("%s %s\n", r.client_id.c_str(),
                        rfc3339_utc(r.registered_at * 1000, Rfc3339::kSeconds).c_str());
            return true;
        });
        return ok ? kOk : failure(kName, "cannot read " + store->where());
    }
    if (what == "show") {
        bool failed = false;
        auto row = store->row(words[1], failed);
        // Test failed before row: an empty row means "no such registration" only when the read
        // itself worked.
        if (failed) return failure(kName, "cannot read " + store->where());
        if (!row) return failure(kName, "no registration " + words[1]);
        std::printf("client %s\nregistered %s\nkey %s\n", row->client_id.c_str(),
                    rfc3339_utc(row->registered_at * 1000, Rfc3339::kSeconds).c_str(),
                    key_text(*row).c_str());
        return kOk;
    }
    if (what == "revoke") {
        // The first two results return from inside the switch; kError breaks out to the failure
        // below it. Revoking an identifier that is not in the store counts as a failure, so a
        // repeated revoke does not succeed twice.
        switch (store->remove(words[1])) {
            case StoreRemoval::kRemoved:
                std::printf("revoked %s\n", words[1].c_str());
                return kOk;
            case StoreRemoval::kMissing:
                return failure(kName, "no registration " + words[1]);
            case StoreRemoval::kError:
                break;
        }
        return failure(kName, "cannot change " + store->where());
    }
    if (what == "backup") {
        const long long n = write_sqlite_backup(*store, words[1], error);
        // Only a negative count signals failure. A result of 0 is a good backup of an empty store.
        if (n < 0) return failure(kName, error);
        std::printf("%lld registrations in %s\n", n, words[1].c_str());
        return kOk;
    }
    // check: the store's own check ran when it opened; now the binding and every row.
    const std::vector<std::string> problems = check_store_rows(*store, *key);
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    // The problems themselves are already printed, one a line, so the failure message carries just
    // their number.
    if (!problems.empty()) return failure(kName, std::to_string(problems.size()) + " problems");
    std::printf("%s: ok, %llu registrations\n", store->where().c_str(),
                static_cast<unsigned long long>(store->count().value_or(0)));
    return kOk;
}

const Command admin_command{
    kName, "list, show, revoke, back up and check a site's registrations",
    "usage: vtapa site admin [--config FILE] [--store STORE] [--key SITE_KEY.pem] COMMAND\n\n"
    "STORE is the store of `vtapa site serve`: an SQLite file or postgresql://...; --config\n"
    "takes it (and the key) from the server's config file. Commands:\n"
    "  list            one line per registration: client identifier, time registered (UTC)\n"
    "  count           the number of registrations\n"
    "  show ID         the registration of client ID: time, and its key's size, exponent and\n"
    "                  SHA-256 fingerprint (never its secret)\n"
    "  revoke ID       removes the registration of client ID; its next authentication gets\n"
    "                  the keyword: no record\n"
    "  backup FILE     copies every registration into FILE, a new SQLite store (mode 0600,\n"
    "                  written whole or not at all) that `site serve --store FILE` opens\n"
    "  check           the store's own check, its binding to the site key (--key), and every\n"
    "                  row: its secret opens, its key is one the site takes, stored re-encoded\n"
    "The secrets stay sealed under the site key in every copy.\n\n"
    "Exit status: 0 done; 1 failure (check: problems found, one a line); 2 usage error.\n",
    run_admin};

}  // namespace
}  // namespace vtapa::tool

/*
 * Seals client secrets for storage and ties each store to one site key. The site key's private
 * exponent is turned into a store key, from which a StoreSealer encrypts secrets and makes the
 * value that marks a store as bound. Opening a store runs its integrity check first, then compares
 * or writes that mark, and only then hands over the sealer. add() and find() need this sealer;
 * they seal before the backend's insert() and unseal after its row(), so backends handle
 * ciphertext only. The row check builds its own sealer and so also works on an unbound store.
 */
#include "server/site_store.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>

#include "server/client_key_policy.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace vtapa {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far above any secret a client makes; a row beyond it is not ours.
constexpr std::size_t kMaxSecret = 4096;
// Changing this text changes every key-check value, so stores already bound would be refused as
// belonging to another key.
constexpr std::string_view kKeyCheckLabel = "vtapa site store key check";

struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* text_bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// OPENSSL_cleanse is used because a plain overwrite just before the memory is freed may be
// optimized away. Each copy of a registration wipes its own secret.
SiteRegistration::~SiteRegistration() {
    OPENSSL_cleanse(secret.data(), secret.size());
}

StoreSealer::~StoreSealer() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Encrypts with AES-256-GCM and returns nonce, ciphertext and tag in one buffer. An empty vector
// means failure; even an empty secret would give 28 bytes, so the two cannot be confused. The size
// limits also keep the int casts below in range.
std::vector<std::uint8_t> StoreSealer::seal(std::string_view client_id,
                                            std::string_view secret) const {
    if (secret.size() > kMaxSecret || client_id.size() > INT_MAX) return {};
    // A 20-byte secret gives 12 + 20 + 16 = 48 bytes: ciphertext from offset 12, tag from offset
    // 32.
    std::vector<std::uint8_t> out(kNonceSize + secret.size() + kTagSize);
    // A fresh nonce for each call is essential: GCM loses both secrecy and authenticity when a
    // nonce repeats under one key.
    if (RAND_bytes(out.data(), int(kNonceSize)) != 1) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order matters: the null output buffer makes the first update take client_id as
    // associated data, which GCM needs before any plaintext, and the tag exists only after the
    // final step.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, text_bytes(client_id), int(client_id.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, text_bytes(secret),
                          int(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                            out.data() + kNonceSize + secret.size()) != 1) {
        return {};
    }
    return out;
}

// Reverses seal(). The same client_id must be given, since it is part of what the tag covers. On
// false, secret is left as it was; a wrong key, a changed byte and a wrong size all look alike to
// the caller.
bool StoreSealer::open(std::string_view client_id, std::span<const std::uint8_t> sealed,
                       std::string& secret) const {
    if (sealed.size() < kNonceSize + kTagSize ||
        sealed.size() > kNonceSize + kMaxSecret + kTagSize || client_id.size() > INT_MAX)
        return false;
    // The size check above keeps this from wrapping below zero; 48 stored bytes give 48 - 12 - 16
    // = 20.
    const std::size_t length = sealed.size() - kNonceSize - kTagSize;
    std::string plain(length, '\0');
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The tag is set before the final step, which then checks it.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data()) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, text_bytes(client_id), int(client_id.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          sealed.data() + kNonceSize, int(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + kNonceSize + length)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
    // The decrypted bytes are unauthenticated until the final step has succeeded, so they reach
    // the caller only here. The caller then has its own copy to wipe.
    if (ok) secret = plain;
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// An HMAC of a fixed label shows whether two store keys are equal without revealing the key. Empty
// on failure, which callers must not take for a value.
std::vector<std::uint8_t> StoreSealer::key_check() const {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key_.data(), int(key_.size()), text_bytes(kKeyCheckLabel),
              kKeyCheckLabel.size(), out.data(), &n))
        return {};
    // The buffer is sized for the largest digest; SHA-256 leaves 32 bytes of it.
    out.resize(n);
    return out;
}

// The result is deterministic: the same private exponent gives the same store key on every server
// and after each restart. Replacing the site key therefore makes existing secrets unreadable.
std::optional<StoreKey> store_key_from_site_key(const RsaKey& site_key) {
    if (!site_key.d) return std::nullopt;
    std::vector<std::uint8_t> d(std::size_t(BN_num_bytes(site_key.d.get())));
    // A zero exponent has no bytes and is refused along with a failed conversion.
    if (d.empty() || BN_bn2bin(site_key.d.get(), d.data()) != int(d.size())) return std::nullopt;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    // This text separates the store key from other keys derived from the same exponent. Changing
    // it changes the store key, and existing rows would no longer open.
    char info[] = "vtapa site store secret";
    // The parameters point into digest, d and info rather than copying them, so those must outlive
    // the derivation. The - 1 leaves out the terminating NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, d.data(), d.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    StoreKey key{};
    bool ok = ctx && EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1;
    // Wiped before the result is looked at, so the exponent's bytes are cleared on failure too.
    OPENSSL_cleanse(d.data(), d.size());
    if (!ok) return std::nullopt;
    return key;
}

SiteStore::~SiteStore() = default;

bool SiteStore::add(const SiteRegistration& r) {
    if (!sealer_ || r.secret.empty() || r.client_id.empty()) return false;
    StoredRow row;
    row.client_id = r.client_id;
    row.public_blob = r.public_blob;
    row.registered_at = r.registered_at;
    row.sealed_secret = sealer_->seal(r.client_id, r.secret);
    // An empty sealed_secret means that sealing failed, and no row is then written. A duplicate
    // identifier is left for insert() to refuse.
    return !row.sealed_secret.empty() && insert(row);
}

// out is changed only when kFound is returned. A row that does not open is kError, not kMissing,
// so a damaged row or wrong key is not mistaken for an unknown client.
StoreLookup SiteStore::find(std::string_view client_id, SiteRegistration& out) {
    if (!sealer_) return StoreLookup::kError;
    bool error = false;
    std::optional<StoredRow> r = row(client_id, error);
    if (error) return StoreLookup::kError;
    if (!r) return StoreLookup::kMissing;
    std::string secret;
    if (!sealer_->open(client_id, r->sealed_secret, secret)) return StoreLookup::kError;
    out.client_id.assign(client_id);
    out.public_blob = std::move(r->public_blob);
    out.secret = secret;
    out.registered_at = r->registered_at;
    OPENSSL_cleanse(secret.data(), secret.size());
    return StoreLookup::kFound;
}

// The match is case-sensitive, and open_site_store() takes any name that fails it as an SQLite
// path.
bool is_postgresql_name(std::string_view store_name) {
    return store_name.starts_with("postgresql://") || store_name.starts_with("postgres://");
}

namespace {

// Binds the store to the key, or finds it bound to the same one.
bool bind_to_key(SiteStore& store, const StoreKey& key, std::string& error) {
    auto sealer = std::make_unique<StoreSealer>(key);
    const std::vector<std::uint8_t> want = sealer->key_check();
    const std::string other = store.where() + " belongs to another site key";
    bool failed = false;
    std::optional<std::vector<std::uint8_t>> have = store.key_check(failed);
    // want is empty when the HMAC failed; going on would compare or store an empty value as the
    // mark.
    if (failed || want.empty()) {
        error = "cannot read the key check of " + store.where();
        return false;
    }
    if (!have) {
        // A store from before the key check: its rows must open with this key.
        std::optional<bool> opens;
        // The visitor returns false after the first row, so one row stands for the whole store.
        // With no rows opens stays unset, and an empty store can be bound to any key.
        if (!store.each_row([&](const StoredRow& r) {
                std::string secret;
                opens = sealer->open(r.client_id, r.sealed_secret, secret);
                OPENSSL_cleanse(secret.data(), secret.size());
                return false;
            })) {
            error = "cannot read " + store.where();
            return false;
        }
        if (opens && !*opens) {
            error = other;
            return false;
        }
        // Another server may have bound the store since key_check() looked. This call succeeds
        // only if the stored value equals ours, so of two servers with different keys just one
        // gets through.
        if (!store.set_key_check_if_absent(want)) {
            error = other + " (or its key check cannot be stored)";
            return false;
        }
    } else if (have->size() != want.size() ||
               CRYPTO_memcmp(have->data(), want.data(), want.size()) != 0) {
        // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both
        // buffers.
        error = other;
        return false;
    }
    // Handed over last, so a store that was refused never gets a working add() or find().
    store.use_sealer(std::move(sealer));
    return true;
}

}  // namespace

std::unique_ptr<SiteStore> open_site_store(const std::string& store_name, const StoreKey* key,
                                           const StoreOptions& options, std::string& error) {
    std::unique_ptr<SiteStore> store = is_postgresql_name(store_name)
                                           ? open_postgres_store(store_name, options, error)
                                           : open_sqlite_store(store_name, error);
    if (!store) return nullptr;
    if (std::string problem = store->integrity_problem(); !problem.empty()) {
        error = store->where() + " fails its check: " + problem;
        return nullptr;
    }
    // Without a key the store is returned unbound and without a sealer: raw operations work, while
    // add() returns false and find() kError.
    if (key && !bind_to_key(*store, *key, error)) return nullptr;
    return store;
}

// Collects problems instead of stopping at the first, and changes nothing: an unbound store is
// reported, not bound. One row can add two lines, one for its secret and one for its public key.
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
        std::string secret;
        if (!sealer.open(r.client_id, r.sealed_secret, secret))
            problems.push_back(r.client_id + ": the secret does not open with this site key");
        else if (secret.empty())
            problems.push_back(r.client_id + ": the secret is empty");
        OPENSSL_cleanse(secret.data(), secret.size());
        RsaKeyPtr client;
        auto canonical = canonical_client_blob(r.public_blob, client);
        if (!canonical)
            problems.push_back(r.client_id + ": the public key is not one the site takes");
        else if (*canonical != r.public_blob)
            problems.push_back(r.client_id + ": the public key is not stored re-encoded");
        // Returning true keeps the walk going past a bad row.
        return true;
    });
    if (!walked) problems.push_back("the rows cannot be read");
    return problems;
}

}  // namespace vtapa

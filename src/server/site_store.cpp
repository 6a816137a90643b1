// The registrations table:
//
//   registrations(client_id     TEXT PRIMARY KEY,  -- the 38-character braced identifier
//                 public_key    BLOB NOT NULL,     -- the client's public key blob as sent
//                 secret        BLOB NOT NULL,     -- nonce 12 | AES-256-GCM(secret) | tag 16
//                 registered_at INTEGER NOT NULL)  -- seconds since 1970, UTC
//
// The secret is sealed with the client identifier as associated data, so a sealed secret
// copied into another row does not open.
#include "server/site_store.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/file_layer.h"

namespace vtapa {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far above any secret a client makes; a row beyond it is not ours.
constexpr std::size_t kMaxSecret = 4096;
constexpr int kBusyWaitMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registrations ("
    " client_id TEXT PRIMARY KEY NOT NULL,"
    " public_key BLOB NOT NULL,"
    " secret BLOB NOT NULL,"
    " registered_at INTEGER NOT NULL)";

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

struct StatementFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFree>;

StatementPtr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StatementPtr(s);
}

std::vector<std::uint8_t> seal_secret(const StoreKey& key, std::string_view client_id,
                                      std::string_view secret) {
    std::vector<std::uint8_t> out(kNonceSize + secret.size() + kTagSize);
    if (RAND_bytes(out.data(), int(kNonceSize)) != 1) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(client_id.data()),
                          int(client_id.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          int(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                            out.data() + kNonceSize + secret.size()) != 1) {
        return {};
    }
    return out;
}

bool open_secret(const StoreKey& key, std::string_view client_id,
                 std::span<const std::uint8_t> sealed, std::string& secret) {
    if (sealed.size() < kNonceSize + kTagSize || sealed.size() > kNonceSize + kMaxSecret + kTagSize)
        return false;
    const std::size_t length = sealed.size() - kNonceSize - kTagSize;
    std::string plain(length, '\0');
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The tag is set before the final step, which then checks it.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(client_id.data()),
                          int(client_id.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          sealed.data() + kNonceSize, int(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + kNonceSize + length)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
    if (ok) secret = plain;
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// Creates the file 0600 before SQLite opens it, so the store is never readable by others;
// SQLite gives its journal the mode of the file.
bool prepare_file(const std::string& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = "cannot open " + path;
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        error = "cannot make " + path + " private";
        return false;
    }
    return true;
}

}  // namespace

SiteRegistration::~SiteRegistration() {
    OPENSSL_cleanse(secret.data(), secret.size());
}

std::optional<StoreKey> store_key_from_site_key(const RsaKey& site_key) {
    if (!site_key.d) return std::nullopt;
    std::vector<std::uint8_t> d(std::size_t(BN_num_bytes(site_key.d.get())));
    if (d.empty() || BN_bn2bin(site_key.d.get(), d.data()) != int(d.size())) return std::nullopt;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    char info[] = "vtapa site store secret";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, d.data(), d.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    StoreKey key{};
    bool ok = ctx && EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1;
    OPENSSL_cleanse(d.data(), d.size());
    if (!ok) return std::nullopt;
    return key;
}

std::unique_ptr<SiteStore> SiteStore::open(const std::string& path, const StoreKey& key,
                                           std::string& error) {
    if (!prepare_file(path, error)) return nullptr;
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<SiteStore> store(new SiteStore(raw, key));
    if (rc != SQLITE_OK) {
        error = "cannot open the store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "no memory");
        return nullptr;
    }
    sqlite3_busy_timeout(raw, kBusyWaitMs);
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up the store " + path + ": " + sqlite3_errmsg(raw);
        return nullptr;
    }
    return store;
}

SiteStore::~SiteStore() {
    sqlite3_close_v2(db_);
    OPENSSL_cleanse(key_.data(), key_.size());
}

bool SiteStore::add(const SiteRegistration& r) {
    if (r.secret.empty() || r.secret.size() > kMaxSecret || r.public_blob.size() > INT_MAX ||
        r.client_id.size() > INT_MAX)
        return false;
    std::vector<std::uint8_t> sealed = seal_secret(key_, r.client_id, r.secret);
    if (sealed.empty()) return false;
    std::lock_guard lock(mutex_);
    StatementPtr s = prepare(db_,
                             "INSERT INTO registrations (client_id, public_key, secret, "
                             "registered_at) VALUES (?1, ?2, ?3, ?4)");
    return s &&
           sqlite3_bind_text(s.get(), 1, r.client_id.data(), int(r.client_id.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_blob(s.get(), 2, r.public_blob.data(), int(r.public_blob.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_blob(s.get(), 3, sealed.data(), int(sealed.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK &&
           sqlite3_bind_int64(s.get(), 4, r.registered_at) == SQLITE_OK &&
           sqlite3_step(s.get()) == SQLITE_DONE;
}

StoreLookup SiteStore::find(std::string_view client_id, SiteRegistration& out) {
    if (client_id.size() > INT_MAX) return StoreLookup::kMissing;
    std::lock_guard lock(mutex_);
    StatementPtr s = prepare(db_,
                             "SELECT public_key, secret, registered_at FROM registrations "
                             "WHERE client_id = ?1");
    if (!s || sqlite3_bind_text(s.get(), 1, client_id.data(), int(client_id.size()),
                                SQLITE_TRANSIENT) != SQLITE_OK)
        return StoreLookup::kError;
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return StoreLookup::kMissing;
    if (rc != SQLITE_ROW) return StoreLookup::kError;
    auto column = [&](int i) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), i));
        int n = sqlite3_column_bytes(s.get(), i);
        return p && n > 0 ? std::span<const std::uint8_t>(p, std::size_t(n))
                          : std::span<const std::uint8_t>();
    };
    auto blob = column(0);
    std::string secret;
    if (!open_secret(key_, client_id, column(1), secret)) return StoreLookup::kError;
    out.client_id.assign(client_id);
    out.public_blob.assign(blob.begin(), blob.end());
    out.secret = secret;
    OPENSSL_cleanse(secret.data(), secret.size());
    out.registered_at = sqlite3_column_int64(s.get(), 2);
    return StoreLookup::kFound;
}

}  // namespace vtapa

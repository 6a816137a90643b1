// SPDX-License-Identifier: Apache-2.0
#include "server/store_sealer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto/openssl_ptr.h"

namespace vtapa {

namespace {

// Encrypts the secrets of a store for keeping and decrypts them again. seal writes nonce,
// ciphertext and tag into one buffer and open_with takes the same layout apart, so the sizes here
// are part of the stored format and changing one makes existing rows unreadable. StoreSealer::open
// tries the current key first and the previous one second, which keeps older rows readable while
// keys change.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far above any secret a client makes; a row beyond it is not ours.
constexpr std::size_t kMaxSecret = 4096;
constexpr std::string_view kKeyCheckLabel = "vtapa site store key check";

const unsigned char* text_bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::vector<std::uint8_t> StoreSealer::seal(std::string_view client_id,
                                            std::string_view secret) const {
    // OpenSSL takes these lengths as int, hence the INT_MAX bound. An empty result can only mean
    // failure, because even an empty secret seals to 12 + 16 = 28 bytes.
    if (secret.size() > kMaxSecret || client_id.size() > INT_MAX) return {};
    std::vector<std::uint8_t> out(kNonceSize + secret.size() + kTagSize);
    // GCM breaks down when a nonce repeats under one key, so each call draws a new one, and
    // sealing the same secret twice gives different bytes.
    if (RAND_bytes(out.data(), int(kNonceSize)) != 1) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order is fixed: key and nonce, then the associated data (null output), then the secret,
    // and the tag only after the final step. GCM ciphertext is as long as its input, so a 20-byte
    // secret puts the tag at offset 32 of 48 bytes.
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

namespace {

bool open_with(const StoreKey& key, std::string_view client_id,
               std::span<const std::uint8_t> sealed, WipedText& secret) {
    // The lower bound keeps the unsigned subtraction below from wrapping round; exactly 28 bytes
    // is a sealed empty secret.
    if (sealed.size() < kNonceSize + kTagSize ||
        sealed.size() > kNonceSize + kMaxSecret + kTagSize || client_id.size() > INT_MAX)
        return false;
    const std::size_t length = sealed.size() - kNonceSize - kTagSize;
    // GCM hands out plaintext before the tag has been checked, so it goes to a local buffer and
    // reaches the caller's secret only once the final step succeeds.
    WipedText plain;
    plain.resize(length);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The tag is set before the final step, which then checks it.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, text_bytes(client_id), int(client_id.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          sealed.data() + kNonceSize, int(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + kNonceSize + length)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
    if (ok) secret = std::move(plain);
    return ok;
}

std::vector<std::uint8_t> key_check_of(const StoreKey& key) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), text_bytes(kKeyCheckLabel),
              kKeyCheckLabel.size(), out.data(), &n))
        return {};
    out.resize(n);
    return out;
}

}  // namespace

bool StoreSealer::open(std::string_view client_id, std::span<const std::uint8_t> sealed,
                       WipedText& secret, bool* by_previous) const {
    if (by_previous) *by_previous = false;
    if (open_with(key_, client_id, sealed, secret)) return true;
    // A wrong key fails the tag check just as a damaged row does, so false does not tell the two
    // apart.
    if (!previous_ || !open_with(*previous_, client_id, sealed, secret)) return false;
    if (by_previous) *by_previous = true;
    return true;
}

std::vector<std::uint8_t> StoreSealer::key_check() const {
    return key_check_of(key_);
}

std::vector<std::uint8_t> StoreSealer::previous_key_check() const {
    return previous_ ? key_check_of(*previous_) : std::vector<std::uint8_t>{};
}

std::optional<StoreKey> store_key_from_site_key(const RsaKey& site_key) {
    if (!site_key.d) return std::nullopt;
    WipedBytes d(std::size_t(BN_num_bytes(site_key.d.get())));
    if (!d || d.empty() || BN_bn2bin(site_key.d.get(), d.data()) != int(d.size()))
        return std::nullopt;
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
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
    if (!ok) return std::nullopt;
    return key;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "server/site_key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "crypto/openssl_ptr.h"

namespace vtapa {

namespace {

// A key file is small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// Refuses to ask for a pass phrase: the server runs unattended.
int no_passphrase(char*, int, int, void*) {
    // With no callback given, OpenSSL's default one would prompt on the terminal for an encrypted
    // key and hold up the caller.
    return 0;
}

}  // namespace

PkeyPtr generate_site_key(int bits) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
    BignumPtr e(BN_new());
    if (!e || !BN_set_word(e.get(), 17)) return nullptr;
    // These settings are valid only after EVP_PKEY_keygen_init. The set1 call leaves e ours, so
    // BignumPtr still frees it.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
        return nullptr;
    }
    // Must start null: EVP_PKEY_generate then allocates the key, which PkeyPtr takes over.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
    return PkeyPtr(key);
}

bool write_site_key(const std::string& path, EVP_PKEY* key, std::string& error) {
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || !PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        error = "cannot encode the key";
        return false;
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, not to a copy, so mem must outlive every use of it.
    long n = BIO_get_mem_data(mem.get(), &data);
    // Checked before the cast to size_t, which would turn a negative length into a huge one.
    if (n <= 0 || data == nullptr) {
        error = "cannot encode the key";
        return false;
    }
    // The encoded key is the BIO's, wiped before the BIO goes.
    const std::span<std::uint8_t> encoded(reinterpret_cast<std::uint8_t*>(data), std::size_t(n));
    // Declared after mem, so destroyed before it on return, while the buffer still exists.
    WipedView wiped(encoded);
    // The key is the site's alone: written 0600 from its first byte, also over an older file
    // that others could read.
    bool ok = write_file_atomic(path, encoded, FileMode::kOwnerOnly);
    if (!ok) error = "cannot write " + path;
    return ok;
}

RsaKeyPtr load_site_key(const std::string& path, std::string& error) {
    // One byte over the limit is asked for, so that an oversized file shows: 65536 bytes pass the
    // check below, 65537 do not.
    auto read = read_regular_file(path, kMaxKeyFile + 1, Links::kFollowed);
    if (!read) {
        error = "cannot read " + path;
        return nullptr;
    }
    WipedBytes file(std::move(*read));
    if (file.size() == 0 || file.size() > kMaxKeyFile) {
        error = path + " is not a key file";
        return nullptr;
    }
    // The BIO reads file's bytes in place, so file must outlive it. The size check above keeps the
    // cast to int in range.
    BioPtr mem(BIO_new_mem_buf(file.data(), int(file.size())));
    if (!mem) {
        error = "out of memory";
        return nullptr;
    }
    PkeyPtr pkey(PEM_read_bio_PrivateKey(mem.get(), nullptr, no_passphrase, nullptr));
    // Parse errors left in this thread's OpenSSL queue could be mistaken for those of a later
    // call.
    ERR_clear_error();
    if (!pkey) {
        error = path + " holds no unencrypted PEM private key";
        return nullptr;
    }
    // The PEM reader accepts other key types too, such as EC.
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
        error = path + " holds no RSA key";
        return nullptr;
    }
    RsaKeyPtr key = rsa_key_from_pkey(pkey.get());
    if (!key || !key->has_private()) {
        error = path + " holds an incomplete RSA key";
        return nullptr;
    }
    return key;
}

std::string site_public_key_text(const RsaKey& key) {
    std::vector<std::uint8_t> blob;
    if (encode_public_blob(key, blob) <= 0) return {};
    // Sized up front for the encoder to write into, then cut to the length it reports.
    std::string text(base64_encoded_size(blob.size()), '\0');
    std::size_t n = base64_encode(blob, text);
    text.resize(n);
    return text;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "producer/update_signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "base/wiped.h"
#include "crypto/openssl_ptr.h"
#include "update/version_record.h"

namespace vtapa::site {
namespace {

constexpr std::size_t kMaxKeyFile = 16 * 1024;
constexpr std::size_t kMaxStateFile = 64;
// What a published file may weigh: more than any fetch takes.
constexpr std::uint64_t kMaxPublishedFile = 64ull * 1024 * 1024;

int no_passphrase(char*, int, int, void*) {
    return 0;
}

std::string with_separator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The sequence in the key's state file: 0 when there is none; nullopt when it cannot be read.
std::optional<std::uint64_t> state_sequence(const std::string& path, std::string& error) {
    errno = 0;
    auto bytes = read_regular_file(path, kMaxStateFile + 1, Links::kFollowed);
    if (!bytes) {
        if (errno == ENOENT) return 0;
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string_view text = as_text(*bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto n = read_number(text, Digits::kDecimal, kMaxSequence);
    if (!n) error = path + " does not hold a sequence number";
    return n;
}

// The sequence of the folder's current manifest: 0 when there is none, or when it is not one
// and a sequence is given (spoiled_ok).
std::optional<std::uint64_t> folder_sequence(const std::string& path, bool spoiled_ok,
                                             std::string& error) {
    errno = 0;
    auto bytes = read_regular_file(path, kManifestLimit + 1, Links::kFollowed);
    if (!bytes) {
        if (errno == ENOENT) return 0;
        error = "cannot read " + path;
        return std::nullopt;
    }
    auto parsed = parse_manifest(*bytes);
    if (!parsed && spoiled_ok) return 0;
    if (!parsed) {
        error = path + " is not an update manifest (remove it, or give the sequence)";
        return std::nullopt;
    }
    return parsed->manifest.sequence;
}

}  // namespace

PkeyPtr generate_update_signing_key() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

bool write_update_signing_key(const std::string& path, EVP_PKEY* key, std::string& error) {
    BioPtr mem(BIO_new(BIO_s_secmem()));
    if (!mem || !PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        error = "cannot encode the key";
        return false;
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    if (n <= 0 || data == nullptr) {
        error = "cannot encode the key";
        return false;
    }
    // The encoded key is the BIO's, wiped before the BIO goes.
    const std::span<std::uint8_t> encoded(reinterpret_cast<std::uint8_t*>(data), std::size_t(n));
    WipedView wiped(encoded);
    const bool ok = write_file_atomic(path, encoded, FileMode::kOwnerOnly);
    if (!ok) error = "cannot write " + path;
    return ok;
}

PkeyPtr load_update_signing_key(const std::string& path, std::string& error) {
    auto read = read_regular_file(path, kMaxKeyFile + 1, Links::kFollowed);
    if (!read) {
        error = "cannot read " + path;
        return nullptr;
    }
    WipedBytes file(std::move(*read));
    if (file.empty() || file.size() > kMaxKeyFile) {
        error = path + " is not a key file";
        return nullptr;
    }
    BioPtr mem(BIO_new_mem_buf(file.data(), int(file.size())));
    PkeyPtr pkey(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, no_passphrase, nullptr)
                     : nullptr);
    ERR_clear_error();
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "ED25519")) {
        error = path + " holds no unencrypted Ed25519 private key (see: vtapa site update-keygen)";
        return nullptr;
    }
    return pkey;
}

std::optional<Ed25519PublicKey> update_public_key(EVP_PKEY* key) {
    Ed25519PublicKey pub{};
    std::size_t n = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1 || n != pub.size())
        return std::nullopt;
    return pub;
}

std::optional<Ed25519Signature> sign_update(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t n = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 ||
        n != sig.size())
        return std::nullopt;
    return sig;
}

std::string sequence_state_path(const std::string& key_path) {
    return key_path + ".seq";
}

std::optional<SignedSet> sign_update_set(const std::string& folder_path, EVP_PKEY* key,
                                         const std::string& key_path,
                                         std::optional<std::uint64_t> sequence,
                                         std::int64_t created, std::string& error) {
    const std::string folder = with_separator(folder_path);
    if (!is_folder(folder)) {
        error = folder_path + " is not a folder";
        return std::nullopt;
    }
    auto pub = update_public_key(key);
    if (!pub) {
        error = "the key has no Ed25519 public half";
        return std::nullopt;
    }
    SignedSet out;
    out.manifest_path = folder + kManifestFile;
    const std::string state_path = sequence_state_path(key_path);
    auto in_folder = folder_sequence(out.manifest_path, sequence.has_value(), error);
    auto in_state = in_folder ? state_sequence(state_path, error) : std::nullopt;
    if (!in_folder || !in_state) return std::nullopt;
    const std::uint64_t last = std::max(*in_folder, *in_state);
    if (sequence && *sequence <= last) {
        error = "sequence " + std::to_string(*sequence) + " would not be above " +
                std::to_string(last) + ", the last one signed (" +
                (*in_folder >= *in_state ? out.manifest_path : state_path) + ")";
        return std::nullopt;
    }
    if (!sequence && last >= kMaxSequence) {
        error = "the sequence numbers are used up";
        return std::nullopt;
    }

    UpdateManifest& m = out.manifest;
    m.sequence = sequence ? *sequence : last + 1;
    m.created = created;
    m.key_id = ed25519_key_id(*pub);

    // The version each version file announces; a kind without one is not published.
    std::optional<std::uint32_t> versions[kVersionKinds];
    for (const PublishedFile& f : kPublishedFiles) {
        if (!f.version_file) continue;
        const std::string path = folder + f.remote;
        errno = 0;
        auto bytes = read_regular_file(path, kVersionFileRead, Links::kFollowed);
        if (!bytes) {
            if (errno != ENOENT) {
                error = "cannot read " + path;
                return std::nullopt;
            }
            out.notes.push_back(std::string(f.remote) +
                                ": missing; clients refuse the set until it is signed too");
            continue;
        }
        versions[f.kind] = parse_version_file(*bytes);
        if (!versions[f.kind]) {
            error = path + " is not a version file (\"version_<hex>\" expected)";
            return std::nullopt;
        }
    }
    for (const PublishedFile& f : kPublishedFiles) {
        const std::string path = folder + f.remote;
        if (!path_exists(path)) {
            if (!f.version_file)
                out.notes.push_back(std::string(f.remote) + ": missing, not listed");
            continue;
        }
        if (!versions[f.kind]) {
            out.notes.push_back(std::string(f.remote) +
                                ": left out, since its version file is missing");
            continue;
        }
        auto digest = sha256_file(path, kMaxPublishedFile, Links::kFollowed);
        if (!digest) {
            error = "cannot read " + path;
            return std::nullopt;
        }
        m.files.push_back(ManifestEntry{f.remote, *versions[f.kind], digest->size, digest->digest});
    }

    const std::string text = manifest_signed_text(m);
    auto sig = text.empty() ? std::nullopt : sign_update(key, as_bytes(text));
    if (!sig) {
        error = "the manifest could not be signed";
        return std::nullopt;
    }
    const std::string file = manifest_file(text, *sig);
    if (!write_file_atomic(out.manifest_path, as_bytes(file), FileMode::kPublished)) {
        error = "cannot write " + out.manifest_path;
        return std::nullopt;
    }
    const std::string state = std::to_string(m.sequence) + "\n";
    if (!write_file_atomic(state_path, as_bytes(state), FileMode::kOwnerOnly)) {
        error = out.manifest_path + " is written, but " + state_path +
                " cannot be: the next set signed from another folder must be given a sequence "
                "above " +
                std::to_string(m.sequence);
        return std::nullopt;
    }
    return out;
}

}  // namespace vtapa::site

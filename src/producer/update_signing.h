// SPDX-License-Identifier: Apache-2.0
// The operator's side of signed updates: the Ed25519 signing key, and the signed manifest
// "sudatman.ktd" (update/update_manifest.h) of a folder of published files.
//
// The key is a PEM file (PKCS #8, unencrypted, mode 0600), which OpenSSL's own tools read
// too. Beside it, "<KEY>.seq" holds the last sequence number signed with it (decimal text),
// so that a set signed from a fresh folder still gets a higher number than the last one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/rsa_key.h"
#include "update/update_manifest.h"

namespace vtapa::site {

PkeyPtr generate_update_signing_key();
// Writes the key 0600 (replacing path); false with error set.
bool write_update_signing_key(const std::string& path, EVP_PKEY* key, std::string& error);
// An Ed25519 private key from a PEM file; null with error set.
PkeyPtr load_update_signing_key(const std::string& path, std::string& error);
std::optional<Ed25519PublicKey> update_public_key(EVP_PKEY* key);
std::optional<Ed25519Signature> sign_update(EVP_PKEY* key, std::span<const std::uint8_t> message);

// The file beside the key that keeps its last sequence number.
std::string sequence_state_path(const std::string& key_path);

struct SignedSet {
    std::string manifest_path;
    UpdateManifest manifest;
    std::vector<std::string> notes;  // files left out, and why
};

// Signs the published files in folder (those of kPublishedFiles that are there): each with
// the version its version file announces (a data file whose version file is missing is left
// out, with a note). The sequence is the one given, or one more than both the folder's
// current manifest and the key's state; a given one that is not higher than both is refused
// (a folder manifest that does not read then counts as none),
// as is a folder with a version file that does not read. created is the signing time.
// Writes folder/sudatman.ktd (0644) and then the key's state; nullopt with error set.
std::optional<SignedSet> sign_update_set(const std::string& folder, EVP_PKEY* key,
                                         const std::string& key_path,
                                         std::optional<std::uint64_t> sequence,
                                         std::int64_t created, std::string& error);

}  // namespace vtapa::site

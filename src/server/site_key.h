// SPDX-License-Identifier: Apache-2.0
// The site's own RSA key: made once by the operator, kept as a PEM private key file, and
// published in the server directory as the Base64 text of its public key blob.
#pragma once

#include <string>

#include "crypto/rsa_key.h"

namespace vtapa {

inline constexpr int kSiteKeyBits = 2048;

// A new RSA key of the given size with public exponent 17; null on failure.
PkeyPtr generate_site_key(int bits = kSiteKeyBits);

// Writes the private key as PEM (PKCS #8, unencrypted) to path, mode 0600, replacing the
// file whole. False with error set on failure.
bool write_site_key(const std::string& path, EVP_PKEY* key, std::string& error);

// The eight numbers of the RSA private key in the PEM file at path; null with error set when
// the file is missing, not a PEM private key, protected by a pass phrase, or not RSA.
RsaKeyPtr load_site_key(const std::string& path, std::string& error);

// The Base64 text of the key's public blob, as the server directory carries it; empty on
// failure.
std::string site_public_key_text(const RsaKey& key);

}  // namespace vtapa

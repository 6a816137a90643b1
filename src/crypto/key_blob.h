// SPDX-License-Identifier: Apache-2.0
// The key blobs: the public blob is the DER SubjectPublicKeyInfo of an RSA key (the file
// "edatpuk.ktd", and the server keys of the directory once Base64-decoded); the private
// blob is the DER PKCS #8 PrivateKeyInfo, XORed with the 16-byte store mask in
// "edatprk.ktd".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/rsa_key.h"

namespace vtapa {

inline constexpr std::size_t kMaxPrivateBlob = 4096;

// The blob's length (blob receives the bytes), or -1.
int encode_public_blob(const RsaKey& key, std::vector<std::uint8_t>& blob);
// The unmasked private blob's length, or -1. The caller masks it before writing it.
int encode_private_blob(const RsaKey& key, std::vector<std::uint8_t>& blob);

// Key in/out: when key holds an object, the decoded numbers replace its own (public: n, e;
// private: all eight); when it is null a new one is made. 1 on success; 0 with key reset
// to null on failure.
int decode_public_blob(std::span<const std::uint8_t> blob, RsaKeyPtr& key);
// The masked blob, at most 4096 bytes; the unmasked work copy is wiped before returning.
int decode_private_blob(std::span<const std::uint8_t> masked_blob, const std::uint8_t mask[16],
                        RsaKeyPtr& key);

// XORs the store mask cyclically over blob (byte i with mask[i % 16]).
void apply_store_mask(std::span<std::uint8_t> blob, const std::uint8_t mask[16]);

}  // namespace vtapa

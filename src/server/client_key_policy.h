// SPDX-License-Identifier: Apache-2.0
// Which client keys the site takes at registration: the size every client makes (2048
// bits) and a small public exponent, so that sealing a reply to a client costs the site one
// cheap public-key operation, whatever the client sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/rsa_key.h"

namespace vtapa {

inline constexpr int kClientKeyBits = 2048;

// The key's public numbers pass: 2048 bits, exponent 3, 17 or 65537, and OpenSSL's own
// public check.
bool acceptable_client_key(const RsaKey& key);

// The public blob as the site keeps it: decoded, checked and encoded again by us, so that
// odd encodings a peer may send (long-form lengths, padding, trailing bytes) never reach
// the store. nullopt when the blob does not decode or the key is not acceptable.
std::optional<std::vector<std::uint8_t>> canonical_client_blob(std::span<const std::uint8_t> blob,
                                                               RsaKeyPtr& key);

}  // namespace vtapa

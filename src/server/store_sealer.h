// SPDX-License-Identifier: Apache-2.0
// The sealing of the secrets a site store keeps: each under AES-256-GCM with a store key
// derived from the site key, the client identifier as associated data, so a copy of the
// store alone gives no secret away and a sealed secret moved into another row does not open.
// The key-check value (HMAC-SHA256 of a fixed label under the store key) binds a store to
// the site key it was made with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/wiped.h"
#include "crypto/rsa_key.h"

namespace vtapa {

using StoreKey = WipedArray<32>;

// The store key of a site key: HKDF-SHA256 over its private exponent. nullopt when the key
// has no private part.
std::optional<StoreKey> store_key_from_site_key(const RsaKey& site_key);

// Seals and opens secrets, and makes the key-check value, with one store key; during a key
// rotation also opens what the previous key sealed.
class StoreSealer {
  public:
    explicit StoreSealer(const StoreKey& key) : key_(key) {}
    StoreSealer(const StoreKey& key, const StoreKey& previous) : key_(key), previous_(previous) {}
    StoreSealer(const StoreSealer&) = delete;
    StoreSealer& operator=(const StoreSealer&) = delete;

    // nonce 12 | AES-256-GCM(secret) | tag 16; empty when it cannot be sealed.
    std::vector<std::uint8_t> seal(std::string_view client_id, std::string_view secret) const;
    // With the store key, or else the previous one (then *by_previous is set, when given).
    bool open(std::string_view client_id, std::span<const std::uint8_t> sealed, WipedText& secret,
              bool* by_previous = nullptr) const;
    std::vector<std::uint8_t> key_check() const;
    // The previous key's check value; empty without one.
    std::vector<std::uint8_t> previous_key_check() const;
    bool has_previous() const { return previous_.has_value(); }

  private:
    StoreKey key_;
    std::optional<StoreKey> previous_;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The trust file "sudattrust.ktd" in the library's folder, beside "sudatcfg.ktd": the public
// keys that update manifests may be signed with. Text, one key a line:
//
//   # comment                          empty lines and lines starting with "#" are skipped
//   ed25519 BASE64 [KEY-ID]            BASE64: the 32-byte public key (44 characters);
//                                      KEY-ID: its identifier (16 hexadecimal digits), which
//                                      must then match the key
//
// More than one key may be trusted at a time, so that a new key can be trusted before the
// sets are signed with it and the old one dropped afterwards. Without the file the update
// runs unsigned, as it always did; a file that is there but cannot be read, or holds a line
// of another form, or no key, trusts nothing, and every update run fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"

namespace vtapa {

inline constexpr const char* kTrustFile = "sudattrust.ktd";
inline constexpr std::size_t kTrustFileLimit = 16 * 1024;
inline constexpr std::size_t kMaxTrustedKeys = 32;

struct TrustedKey {
    Ed25519PublicKey key{};
    std::string id;  // ed25519_key_id(key)
};
using TrustedKeys = std::vector<TrustedKey>;

// "ed25519 BASE64 KEY-ID": the line the trust file holds for key.
std::string trust_line(const Ed25519PublicKey& key);

// The keys of a trust file's text; false with error set when a line is not of the form above,
// a key repeats, there are more than kMaxTrustedKeys or none (keys is then empty).
bool parse_trust_text(std::string_view text, TrustedKeys& keys, std::string& error);

enum class TrustState {
    kAbsent,    // no trust file: the update is not signed
    kKeys,      // keys holds the trusted keys
    kUnusable,  // a trust file that trusts nothing: error says why
};
struct TrustFile {
    TrustState state = TrustState::kAbsent;
    TrustedKeys keys;
    std::string path;
    std::string error;
};
// Reads library_folder() + "sudattrust.ktd" (a link is followed: packaging may put one there).
TrustFile read_trust_file();

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A signed update manifest and a trust file of any bytes: a manifest that reads writes back
// to the very bytes it was read from, and verifies with no key; every trusted key's
// identifier is its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update_manifest.h"
#include "update/update_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto parsed = vtapa::parse_manifest(bytes)) {
        const std::string_view text(reinterpret_cast<const char*>(data), parsed->signed_length);
        if (vtapa::manifest_signed_text(parsed->manifest) != text) __builtin_trap();
        if (vtapa::verify_manifest(bytes, {}, nullptr) != vtapa::ManifestCheck::kUnknownKey)
            __builtin_trap();
    }
    vtapa::TrustedKeys keys;
    std::string error;
    if (vtapa::parse_trust_text({reinterpret_cast<const char*>(data), size}, keys, error)) {
        for (const vtapa::TrustedKey& k : keys)
            if (k.id != vtapa::ed25519_key_id(k.key)) __builtin_trap();
    }
    return 0;
}

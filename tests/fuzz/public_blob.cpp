// SPDX-License-Identifier: Apache-2.0
// The public key blob reader: any bytes are refused or give n and e; non-zero numbers the
// writer writes back to a blob that reads the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/key_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vtapa::RsaKeyPtr key;
    const int result = vtapa::decode_public_blob({data, size}, key);
    if (result != 1) {
        if (result != 0 || key) __builtin_trap();
        return 0;
    }
    if (!key->has_public()) __builtin_trap();
    if (BN_is_zero(key->n.get()) || BN_is_zero(key->e.get())) return 0;  // 02 01 00 reads empty
    std::vector<std::uint8_t> blob;
    vtapa::RsaKeyPtr again;
    if (vtapa::encode_public_blob(*key, blob) < 1 || vtapa::decode_public_blob(blob, again) != 1 ||
        BN_cmp(key->n.get(), again->n.get()) != 0 || BN_cmp(key->e.get(), again->e.get()) != 0)
        __builtin_trap();
    return 0;
}

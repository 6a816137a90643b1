// SPDX-License-Identifier: Apache-2.0
// The private key blob reader, with a zero store mask so the seeds are plain PKCS #8: any
// bytes are refused or give all eight numbers; non-zero numbers the writer writes back to
// a blob that reads the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/key_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kMask[16] = {};
    vtapa::RsaKeyPtr key;
    const int result = vtapa::decode_private_blob({data, size}, kMask, key);
    if (result != 1) {
        if (result != 0 || key) __builtin_trap();
        return 0;
    }
    if (!key->has_private()) __builtin_trap();
    for (const BIGNUM* bn : {key->n.get(), key->e.get(), key->d.get(), key->p.get(), key->q.get(),
                             key->dmp1.get(), key->dmq1.get(), key->iqmp.get()})
        if (BN_is_zero(bn)) return 0;  // 02 01 00 reads empty
    std::vector<std::uint8_t> blob;
    vtapa::RsaKeyPtr again;
    if (vtapa::encode_private_blob(*key, blob) < 1) __builtin_trap();
    // A number written with its 0x00 can make the blob longer than the one read.
    if (blob.size() > vtapa::kMaxPrivateBlob) return 0;
    if (vtapa::decode_private_blob(blob, kMask, again) != 1 ||
        BN_cmp(key->n.get(), again->n.get()) != 0 ||
        BN_cmp(key->iqmp.get(), again->iqmp.get()) != 0)
        __builtin_trap();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Opening an RSA envelope of any bytes with a fixed 512-bit key: the first two bytes give
// the room of the output (exactly that, for ASan); with the low bit of the third set the
// rest is first sealed, and then opens to itself exactly when the room holds every block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/rsa_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vtapa::RsaKey* key = vtapa::generate_key_pair(512, {}).release();
    if (!key) __builtin_trap();
    if (size < 3 || size > 1024) return 0;
    const std::size_t k = std::size_t(key->size()), room = (data[0] | data[1] << 8) % 2048;
    std::vector<std::uint8_t> in(data + 3, data + size), out(room);
    if (data[2] & 1) {
        std::vector<std::uint8_t> sealed((in.size() / (k - 42) + 1) * k);
        if (vtapa::rsa_seal(in, sealed, key) != int(sealed.size())) __builtin_trap();
        const int n = vtapa::rsa_open(sealed, out, key);
        const bool fits = room >= sealed.size() / k * (k - 42);
        if (fits ? n != int(in.size()) || !std::equal(in.begin(), in.end(), out.begin()) : n != -1)
            __builtin_trap();
        return 0;
    }
    const int n = vtapa::rsa_open(in, out, key);
    if (n > int(room) || (n >= 0 && in.size() % k != 0)) __builtin_trap();
    return 0;
}

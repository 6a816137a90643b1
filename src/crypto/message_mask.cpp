// SPDX-License-Identifier: Apache-2.0
#include "crypto/message_mask.h"

namespace vtapa {

// XORs buf in place, restarting at mask[0] on every call; byte 17 takes mask[1].
std::size_t message_mask(std::span<std::uint8_t> buf, const std::array<std::uint8_t, 16>& mask) {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] ^= mask[i & 15];
    return buf.size();
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A strict reader of the padded Blowfish buffer, for the tests that check how our producers
// write it: the pad count is the canonical one and the pad bytes are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/blowfish.h"

namespace vtapa::test {

inline std::optional<std::vector<std::uint8_t>> open_strictly(std::vector<std::uint8_t> file,
                                                              std::span<const std::uint8_t> key) {
    if (file.empty() || file.size() % 8 != 0) return std::nullopt;
    BlowfishState st;
    blowfish_key_setup(key, st);
    blowfish_decrypt_blocks(file, st);
    const std::size_t pad = file[0];
    // With the total a multiple of 8, a count of at most 7 is the canonical one.
    if (pad > 7 || pad + 1 >= file.size()) return std::nullopt;
    for (std::size_t i = 1; i <= pad; ++i)
        if (file[i] != 0) return std::nullopt;
    return std::vector<std::uint8_t>(file.begin() + 1 + static_cast<std::ptrdiff_t>(pad),
                                     file.end());
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
// What the Blowfish tests share: keyed states and the byte order of published blocks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/blowfish.h"

namespace vtapa::test {

// This library reads each half of a block little-endian, so a published block matches
// only with each of its 4-byte halves reversed.
inline std::vector<std::uint8_t> reverse_halves(std::vector<std::uint8_t> b) {
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        std::reverse(b.begin() + i, b.begin() + i + 4);
    return b;
}

inline std::unique_ptr<BlowfishState> keyed(const std::vector<std::uint8_t>& key) {
    auto st = std::make_unique<BlowfishState>();
    EXPECT_TRUE(keyed_blowfish(key, *st));
    return st;
}

}  // namespace vtapa::test

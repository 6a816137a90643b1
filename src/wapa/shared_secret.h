// SPDX-License-Identifier: Apache-2.0
// The shared secret a client hands a site at registration: 32 characters, each drawn
// evenly from the 95 printable codes 32 to 126, and a zero byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vtapa {

inline constexpr std::size_t kSharedSecretLength = 32;
using SharedSecret = std::array<char, kSharedSecretLength + 1>;  // with its zero byte

// Turns random bytes into secret characters without bias: a byte below 190 gives the code
// 32 + byte mod 95, any other byte is passed over. Fills out from position filled on and
// gives the new count, at most out.size().
std::size_t secret_characters(std::span<const std::uint8_t> random, std::span<char> out,
                              std::size_t filled);

// A fresh secret from the cryptographic library's random generator. False when it gives
// no random bytes; the secret is then all zeros.
bool make_shared_secret(SharedSecret& secret);

}  // namespace vtapa

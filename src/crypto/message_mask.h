// SPDX-License-Identifier: Apache-2.0
// The message mask: a fixed 16-byte value XORed cyclically over the first message of both
// exchanges and over the masked data files. Applying it twice restores the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vtapa {

// Masks buf in place with mask; gives the length.
std::size_t message_mask(std::span<std::uint8_t> buf, const std::array<std::uint8_t, 16>& mask);

}  // namespace vtapa

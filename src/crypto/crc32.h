// SPDX-License-Identifier: Apache-2.0
// CRC-32 of ISO-HDLC / IEEE 802.3 (reflected, polynomial 0xEDB88320, initial 0xFFFFFFFF,
// final complement).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vtapa {

// The compiled constant table.
extern const std::array<std::uint32_t, 256> kCrc32Table;
// The same table, built at run time.
std::array<std::uint32_t, 256> crc32_build_table();

// CRC-32 with the constant table (slice-by-8 underneath; carry-less multiplication folding
// for longer inputs where the processor has it).
std::uint32_t crc32(std::span<const std::uint8_t> data);
inline std::uint32_t crc32(std::string_view text) {
    return crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// CRC-32, one byte at a time, with a given table.
std::uint32_t crc32_with_table(std::span<const std::uint8_t> data,
                               const std::array<std::uint32_t, 256>& table);

}  // namespace vtapa

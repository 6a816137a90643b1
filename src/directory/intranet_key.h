// SPDX-License-Identifier: Apache-2.0
// The intranet key file "intrakey.ktd": the 4-byte key that names this organisation's
// intranet directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wiped.h"

namespace vtapa {

inline constexpr const char* kIntranetKeyFileName = "intrakey.ktd";
inline constexpr std::size_t kIntranetKeyReadLimit = 4096;
inline constexpr std::size_t kIntranetKeyMinPlain = 2064;

using IntranetKey = WipedArray<4>;

// Reads "intrakey.ktd" from the library's own folder. 1 with key filled, else 0.
int read_intranet_key(std::uint8_t key[4]);
// The same for the file at path.
int read_intranet_key_file(const char* path, std::uint8_t key[4]);
// The same for the file's bytes (at most the first 4096 are used), decrypted under the MD5
// digest of key_text.
int decode_intranet_key(const std::uint8_t* bytes, std::size_t size, std::string_view key_text,
                        std::uint8_t key[4]);

// The intranet directory's file name: the key bytes in stored order as lowercase hex
// digits, then ".ktd" (0A 1B 2C 3D names "0a1b2c3d.ktd").
std::string intranet_directory_name(const std::uint8_t key[4]);

// A valid key file for the producer: 2064 plain bytes (random filler, the key, the digest)
// encrypted under the MD5 digest of key_text. Empty when no random bytes could be had.
std::vector<std::uint8_t> encode_intranet_key(const IntranetKey& key, std::string_view key_text);

}  // namespace vtapa

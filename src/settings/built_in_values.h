// SPDX-License-Identifier: Apache-2.0
// The three fixed values shared with the servers and the producer of the data files. Each
// is read from the library's key at every use; a missing value, or one of another type or
// length, gives the compiled default. Never printed by the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vtapa {

using MessageMask = std::array<std::uint8_t, 16>;
using DataFileKey = std::array<std::uint8_t, 56>;
MessageMask setting_message_mask();       // "msgmask", REG_BINARY, 16 bytes
DataFileKey setting_data_file_key();      // "datakey", REG_BINARY, 56 bytes
std::string setting_intranet_key_text();  // "intrakeytext", REG_SZ, 11 characters

// The compiled defaults.
const MessageMask& default_message_mask();
const DataFileKey& default_data_file_key();
const char* default_intranet_key_text();

}  // namespace vtapa

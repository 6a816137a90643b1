// SPDX-License-Identifier: Apache-2.0
// The three fixed values shared with the servers and the producer of the data files. Each
// is read from the library's key at every use; a missing value, or one of another type or
// length, gives the compiled default. Never printed by the library.
#pragma once

#include <string>

#include "protocol/shared_keys.h"

namespace vtapa {

MessageMask setting_message_mask();       // "msgmask", REG_BINARY, 16 bytes
DataFileKey setting_data_file_key();      // "datakey", REG_BINARY, 56 bytes
std::string setting_intranet_key_text();  // "intrakeytext", REG_SZ, 11 characters

// The compiled default of the text (those of the keys are protocol/shared_keys.h's).
const char* default_intranet_key_text();

}  // namespace vtapa

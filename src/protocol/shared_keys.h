// SPDX-License-Identifier: Apache-2.0
// The two fixed keys both sides share: the message mask over the first message of both
// exchanges and over the masked data files, and the Blowfish key of the encrypted data
// files. The compiled values are the defaults; a client reads its own from its settings
// (settings/built_in_values.h), a site server from its configuration.
#pragma once

#include <array>
#include <cstdint>

namespace vtapa {

using MessageMask = std::array<std::uint8_t, 16>;
using DataFileKey = std::array<std::uint8_t, 56>;

// The compiled defaults.
const MessageMask& default_message_mask();
const DataFileKey& default_data_file_key();

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The intranet key file from any bytes: it decodes or fails without reading past them, and
// a key it gives names a directory of 8 hex digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "directory/intranet_key.h"
#include "settings/built_in_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t key[4] = {};
    if (vtapa::decode_intranet_key(data, size, vtapa::default_intranet_key_text(), key) &&
        vtapa::intranet_directory_name(key).size() != 12)
        __builtin_trap();
    return 0;
}

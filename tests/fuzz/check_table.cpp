// SPDX-License-Identifier: Apache-2.0
// The check-table reader over any decrypted bytes; ASan reports any read outside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2g/check_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vtapa::CheckTable table({data, size});
    volatile unsigned sink = 0;
    for (std::uint32_t i = 0; i < table.reach(); ++i)
        if (auto e = table.entry(i))
            for (std::string_view s : {e->site_id, e->name_prefix, e->base_url})
                for (char c : s) sink = sink + static_cast<unsigned char>(c);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// A data file of any bytes, in both forms, under fixed keys: it decodes or is refused, the
// text lies inside what was read and ends before its first zero, and the token reader and
// the count and address readers walk it without reading past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/data_file.h"

namespace {

bool inside(std::string_view outer, std::string_view part) {
    return part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vtapa::DecodedText* out = new vtapa::DecodedText;
    static const vtapa::DataFileKeys keys{vtapa::default_message_mask(),
                                          vtapa::default_data_file_key()};
    if (!out->allocated()) __builtin_trap();
    for (auto form : {vtapa::DataFileForm::kMaskedOrEncrypted, vtapa::DataFileForm::kEncrypted}) {
        if (vtapa::decode_data_bytes({data, size}, form, keys, *out) != 1) continue;
        const std::string_view text = out->text();
        const std::string_view area(reinterpret_cast<const char*>(out->area()), size);
        if (size == 0 || !inside(area, text) || text.find('\0') != text.npos) __builtin_trap();
        vtapa::TokenReader tokens(text);
        volatile long sink = 0;
        while (auto token = tokens.next()) {
            if (token->empty() || !inside(text, *token)) __builtin_trap();
            sink = sink + vtapa::count_value(*token) + vtapa::dotted_value(*token);
        }
    }
    return 0;
}

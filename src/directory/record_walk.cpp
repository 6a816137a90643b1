// SPDX-License-Identifier: Apache-2.0
#include "directory/record_walk.h"

#include <optional>

#include "platform/winsock.h"

namespace vtapa {

// Takes the leading tokens of one record and picks the address its ranges are tested with. After a
// true result the reader stands at the first range's address token; a false one ends the walks in
// the header with no match.
bool read_record_head(TokenReader& tokens, RecordLayout layout, HeadBounds bounds,
                      RecordHead& head) {
    auto id = tokens.next();
    if (!id || id->size() < kBracedGuidLength) return false;
    auto key = tokens.next();
    if (!key) return false;
    std::optional<std::string_view> info;
    if (layout != RecordLayout::kDirectory) {
        info = tokens.next();
        if (!info) return false;
    }
    auto count = tokens.next();
    if (!count || count->size() > kCountMaxLength) return false;
    head.ranges = count_value(*count);
    if (head.ranges == 0) return false;
    head.tokens.site_id = *id;
    head.tokens.key_text = *key;
    head.tokens.site_info = info ? *info : std::string_view();
    // The P2G lookups copy no key text.
    const bool key_copied = layout != RecordLayout::kP2gSiteList;
    // A token as long as its buffer is refused too, because the copy needs a NUL: 1023 characters
    // of site identifier pass, 1024 do not. By now head is filled even when false follows.
    if (bounds == HeadBounds::kCallers &&
        (id->size() >= kSiteIdSize || (key_copied && key->size() >= kKeyTextSize) ||
         head.tokens.site_info.size() >= kSiteInfoSize))
        return false;
    return true;
}

std::uint32_t walk_target(const char* host, WalkMode mode, const char* address_text) {
    return win32::inet_addr(mode == WalkMode::kAddress ? host : (address_text ? address_text : ""));
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/number_text.h"

#include <climits>

namespace vtapa {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above every base, so any other character ends the digit loop.
    return 99;
}

bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool has_0x(std::string_view text, std::size_t at) {
    return text.size() > at + 2 && text[at] == '0' &&
           (text[at + 1] == 'x' || text[at + 1] == 'X') && digit_value(text[at + 2]) < 16;
}

}  // namespace

NumberPrefix read_number_prefix(std::string_view text, Digits digits, Lead lead) {
    NumberPrefix out;
    std::size_t i = 0;
    if (lead == Lead::kBlanksAndSign) {
        while (i < text.size() && is_c_space(text[i])) ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
    }
    unsigned base = 10;
    switch (digits) {
        case Digits::kDecimal:
            break;
        case Digits::kHex:
            base = 16;
            break;
        case Digits::kHexOr0xHex:
            base = 16;
            if (has_0x(text, i)) i += 2;
            break;
        case Digits::kDecimalOr0xHex:
            if (has_0x(text, i)) {
                base = 16;
                i += 2;
            }
            break;
        case Digits::kCBase:
            if (has_0x(text, i)) {
                base = 16;
                i += 2;
            } else if (i < text.size() && text[i] == '0') {
                // The 0 is not skipped but read as a digit: "0" alone still has length 1, "017"
                // gives 15, and "08" stops after the 0.
                base = 8;
            }
            break;
    }
    const std::size_t first = i;
    for (int d; i < text.size() && (d = digit_value(text[i])) < static_cast<int>(base); ++i) {
        // Tested before multiplying, since the product would wrap. In 18446744073709551616 the
        // last digit 6 allows 1844674407370955160 before it, but 1844674407370955161 stands there.
        // Reading goes on after an overflow, so length still covers all the digits.
        if (out.magnitude > (UINT64_MAX - static_cast<unsigned>(d)) / base) out.overflow = true;
        out.magnitude = out.overflow ? UINT64_MAX : out.magnitude * base + static_cast<unsigned>(d);
    }
    // Blanks and a sign without digits are forgotten too: "  -" gives length 0 and no negative.
    if (i == first) return NumberPrefix{};
    out.length = i;
    return out;
}

std::optional<std::uint64_t> read_number(std::string_view text, Digits digits, std::uint64_t max) {
    const NumberPrefix n = read_number_prefix(text, digits);
    if (n.length == 0 || n.length != text.size() || n.overflow || n.magnitude > max)
        return std::nullopt;
    return n.magnitude;
}

long long atoll_value(std::string_view text) {
    const NumberPrefix n = read_number_prefix(text, Digits::kDecimal, Lead::kBlanksAndSign);
    if (n.negative) {
        if (n.magnitude > static_cast<std::uint64_t>(LLONG_MAX) + 1) return LLONG_MIN;
        // Negated while unsigned, where wrapping is defined; this also yields LLONG_MIN, whose
        // magnitude does not fit a long long.
        return static_cast<long long>(0 - n.magnitude);
    }
    if (n.magnitude > static_cast<std::uint64_t>(LLONG_MAX)) return LLONG_MAX;
    return static_cast<long long>(n.magnitude);
}

int atoi_value(std::string_view text) {
    const long long v = atoll_value(text);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The one reader of numbers written in text: a decimal or hexadecimal number at the start of
// a text, as the C library's conversions read one (atoi, strtoul, scanf's %x), and the whole
// text as a number for strict readers (the tool's arguments, the hive's fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vtapa {

// Which digits a number is written in.
enum class Digits {
    kDecimal,         // 0 to 9
    kHex,             // 0 to 9, a to f, A to F
    kHexOr0xHex,      // an optional "0x" or "0X", then hexadecimal digits (%x, strtoul base 16)
    kDecimalOr0xHex,  // "0x" then hexadecimal digits, else decimal
    kCBase,           // as strtoul with base 0: "0x" hexadecimal, a leading 0 octal, else decimal
};
// A "0x" counts as the prefix only when a hexadecimal digit follows it; otherwise its 0 is
// the number.

// What may stand before the digits.
enum class Lead {
    kNone,           // the digits come first
    kBlanksAndSign,  // C white space (blank, \t \n \v \f \r), then an optional + or -
};

struct NumberPrefix {
    std::uint64_t magnitude = 0;  // UINT64_MAX when it overflows
    bool negative = false;
    bool overflow = false;   // more than 64 bits
    std::size_t length = 0;  // characters read; 0 when the text does not begin with a number
};

// The number text begins with; length 0 when it begins with none.
NumberPrefix read_number_prefix(std::string_view text, Digits digits, Lead lead = Lead::kNone);

// The whole text as a number, nothing before or after it, at most max; nullopt otherwise.
std::optional<std::uint64_t> read_number(std::string_view text, Digits digits,
                                         std::uint64_t max = UINT64_MAX);

// atoi as the C library reads it: white space, a sign, decimal digits up to the first other
// character (0 when there are none), held to the range of int.
int atoi_value(std::string_view text);

// The same read into a long long, held to its range.
long long atoll_value(std::string_view text);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vtapa {
namespace {

// Texts that probe every part of the syntax: white space, signs, prefixes, digits of each
// base, what ends a number, and overflow.
const char* const kTexts[] = {
    "",
    " ",
    "0",
    "7",
    "42",
    "+42",
    "-42",
    "  \t\v\f\r\n13x",
    "- 1",
    "+-1",
    "0x",
    "0x1A",
    "0X1f",
    "0xg",
    "x1",
    "08",
    "017",
    "0017",
    "1a",
    "fF",
    "-0x10",
    " +0x7",
    "4294967295",
    "4294967296",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "99999999999999999999",
    "18446744073709551615",
    "18446744073709551616",
    "ffffffffffffffff",
    "10000000000000000",
    "12 34",
    "3.5",
};

TEST(NumberText, ReadsAsTheCLibraryReads) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // atoi and atoll, with their out-of-range values held to the type's range as glibc's
        // strtol does.
        errno = 0;
        const long long ll = std::strtoll(text, nullptr, 10);
        EXPECT_EQ(atoll_value(text), ll);
        // "4294967295" must give 2147483647 here; a plain narrowing of the long long would give
        // -1.
        const long long clamped = ll > INT32_MAX ? INT32_MAX : ll < INT32_MIN ? INT32_MIN : ll;
        EXPECT_EQ(atoi_value(text), clamped);

        // strtoull with base 16 and base 0: the digits, the prefix, what is read.
        for (auto [digits, base] :
             {std::pair{Digits::kHexOr0xHex, 16}, {Digits::kCBase, 0}, {Digits::kDecimal, 10}}) {
            char* end = nullptr;
            // strtoull sets errno on overflow but never clears it, so an earlier ERANGE would
            // otherwise be taken for this text's.
            errno = 0;
            const unsigned long long c = std::strtoull(text, &end, base);
            const bool c_overflow = errno == ERANGE;
            const NumberPrefix n = read_number_prefix(text, digits, Lead::kBlanksAndSign);
            // The length counts the blanks and the sign too, and is 0 when no digit follows them.
            // "08" in base 0 has length 1: the 0 makes it octal and the 8 ends it.
            EXPECT_EQ(n.length, static_cast<std::size_t>(end - text)) << "base " << base;
            EXPECT_EQ(n.overflow, c_overflow) << "base " << base;
            if (!c_overflow) {
                // strtoull negates in unsigned arithmetic, so "-42" in base 10 is 2^64 - 42.
                EXPECT_EQ(n.negative ? 0 - n.magnitude : n.magnitude, c) << "base " << base;
            }
        }

        // scanf's %x into an unsigned int, for what fits 32 bits.
        unsigned int x = 0;
        const int got = std::sscanf(text, "%x", &x);
        const NumberPrefix n = read_number_prefix(text, Digits::kHexOr0xHex, Lead::kBlanksAndSign);
        // On an empty or blank text sscanf gives EOF rather than 0, hence the comparison with 1.
        EXPECT_EQ(n.length != 0, got == 1);
        if (got == 1 && n.magnitude <= 0xFFFFFFFFu) {
            EXPECT_EQ(static_cast<unsigned>(n.negative ? 0 - n.magnitude : n.magnitude), x);
        }
    }
}

TEST(NumberText, WholeTextsAreDigitsAndNothingElse) {
    struct Case {
        const char* text;
        Digits digits;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // The maximum itself is allowed, and "010" is decimal 10, not octal 8. The last row is 2^64,
    // which would wrap to 0 and pass the limit if overflow went unnoticed.
    const Case cases[] = {
        {"80", Digits::kDecimal, 65535, 80},
        {"65535", Digits::kDecimal, 65535, 65535},
        {"65536", Digits::kDecimal, 65535, std::nullopt},
        {" 80", Digits::kDecimal, 65535, std::nullopt},
        {"+80", Digits::kDecimal, 65535, std::nullopt},
        {"80 ", Digits::kDecimal, 65535, std::nullopt},
        {"", Digits::kDecimal, 65535, std::nullopt},
        {"0x1F", Digits::kDecimalOr0xHex, 0xFFFFFFFF, 0x1F},
        {"010", Digits::kDecimalOr0xHex, 0xFFFFFFFF, 10},
        {"0x", Digits::kDecimalOr0xHex, 0xFFFFFFFF, std::nullopt},
        {"0x100000000", Digits::kDecimalOr0xHex, 0xFFFFFFFF, std::nullopt},
        {"0a", Digits::kHex, 0xFF, 0x0A},
        {"0x0a", Digits::kHex, 0xFF, std::nullopt},
        {"18446744073709551616", Digits::kDecimal, UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_number(c.text, c.digits, c.max), c.value) << c.text;
}

}  // namespace
}  // namespace vtapa

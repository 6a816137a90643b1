// SPDX-License-Identifier: Apache-2.0
// The hive text itself: every prefix and every single-byte change of an export either
// parses in full, and then writes out as text that reads back the same, or is marked as
// not readable in full.
#include <string>

#include <gtest/gtest.h>

#include "platform/hive.h"

namespace {

using vtapa::hive::Hive;

// Parses a small registry export, cuts or changes it at each position and checks what the parser
// makes of the result. One sample text feeds the first two tests: it goes through parse, and a
// result marked complete is written out, parsed again and compared key by key and value by value.
// A text not marked complete is accepted as it is, so for such input the sweep only requires that
// parse returns. The last test has its own text and shows how repeated names merge.
const std::string kExport =
    "REGEDIT4\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n"
    "\"cache\"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,\\\r\n"
    "  66,77\r\n"
    "\"flags\"=dword:00002141\r\n"
    "\"name\"=\"a \\\"q\\\" \\\\ b\"\r\n"
    "@=\"default\"\r\n"
    "\"multi\"=hex(7):61,00,00,00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
    "\"q\"=hex(b):01,02,03,04,05,06,07,08\r\n"
    "\r\n";

// Compares by position, so order counts as well as content. The size checks are fatal because the
// loops index b by the counts of a; a failure there leaves this helper, not the calling test.
void expect_same(const Hive& a, const Hive& b) {
    ASSERT_EQ(a.keys.size(), b.keys.size());
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
        EXPECT_EQ(a.keys[i].path, b.keys[i].path);
        ASSERT_EQ(a.keys[i].values.size(), b.keys[i].values.size());
        for (std::size_t j = 0; j < a.keys[i].values.size(); ++j) {
            const auto& x = a.keys[i].values[j];
            const auto& y = b.keys[i].values[j];
            EXPECT_EQ(x.name, y.name);
            EXPECT_EQ(x.type, y.type);
            EXPECT_EQ(x.data, y.data);
        }
    }
}

void expect_round_trip(const std::string& text) {
    Hive hive = vtapa::hive::parse(text);
    if (!hive.complete) return;
    Hive again = vtapa::hive::parse(vtapa::hive::write(hive));
    EXPECT_TRUE(again.complete);
    expect_same(hive, again);
}

TEST(Hive, AnExportParsesInFullAndWritesBackAsItWas) {
    Hive hive = vtapa::hive::parse(kExport);
    ASSERT_TRUE(hive.complete);
    ASSERT_EQ(hive.keys.size(), 2u);
    EXPECT_EQ(hive.keys[0].values.size(), 5u);
    // 22 bytes stand before the continuation mark and 2 on the next line, so both lines must be
    // joined to get 24.
    EXPECT_EQ(hive.keys[0].values[0].data.size(), 24u);
    // This compares bytes, so the sample has to stay in the writer's own layout, down to the wrap
    // point and the blank line after each key.
    EXPECT_EQ(vtapa::hive::write(hive), kExport);
}

TEST(Hive, EveryPrefixAndByteChangeIsReadSafely) {
    // The bound is inclusive: the first text is empty and the last is the whole export.
    for (std::size_t n = 0; n <= kExport.size(); ++n) {
        SCOPED_TRACE(n);
        expect_round_trip(kExport.substr(0, n));
    }
    // Mostly characters with a meaning in the format, plus 'g', the first letter that is no hex
    // digit.
    const char replacements[] = {'\0', '\n', '\\', '"', '[', ']', '=', ',', ':', '(', 'g', ' '};
    for (std::size_t i = 0; i < kExport.size(); ++i) {
        for (char c : replacements) {
            std::string changed = kExport;
            changed[i] = c;
            SCOPED_TRACE(testing::Message() << "offset " << i << " = " << int(c));
            expect_round_trip(changed);
        }
        std::string flipped = kExport;
        // Setting the top bit moves an ASCII byte out of the ASCII range: '[' is 0x5B and becomes
        // 0xDB.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x80);
        expect_round_trip(flipped);
    }
}

TEST(Hive, ALaterValueOrKeyOfTheSameNameMerges) {
    // The second heading differs from the first only in case, so its values join the first key. V
    // then replaces the data of v in place, and w is added: one key with two values, under the
    // first spelling.
    Hive hive = vtapa::hive::parse(
        "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:00000001\n[hkey_current_user\\a]\n"
        "\"V\"=dword:00000002\n\"w\"=hex:\n");
    ASSERT_TRUE(hive.complete);
    ASSERT_EQ(hive.keys.size(), 1u);
    EXPECT_EQ(hive.keys[0].path, "HKEY_CURRENT_USER\\A");
    ASSERT_EQ(hive.keys[0].values.size(), 2u);
    EXPECT_EQ(hive.keys[0].values[0].name, "v");
    EXPECT_EQ(hive.keys[0].values[0].data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

}  // namespace

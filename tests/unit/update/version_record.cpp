// SPDX-License-Identifier: Apache-2.0
// Version files against the version records of the data folder.
#include "update/version_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace {

using namespace vtapa;
using vtapa::test::file_exists;
using vtapa::test::read_all;
using vtapa::test::write_all;
using vtapa::test::write_text;

// Hands over the bytes with their length, so the parser has to stop at the end of the text and
// cannot count on a terminator.
std::optional<std::uint32_t> version_of(const std::string& text) {
    return parse_version_file({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(VersionFile, FirstLineNamesTheVersion) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> version;
    };
    // Leading zeros do not count against the width, so eleven digits can still give 1, while
    // 100000000 needs 33 bits and is refused. "0xg" gives 0 because the zero of the prefix is
    // itself a digit. Line breaks before the tag are skipped, but a blank there is not. In the
    // last two cases 503 line breaks and the 8-byte tag use up all 511 bytes and leave no digit;
    // with 502, one digit fits and the version is 1, not 0x1A.
    const Case cases[] = {
        {"version_1A", 0x1A},
        {"version_1a\r\nversion_2\r\n", 0x1A},
        {"\r\n\n\rversion_0x1A", 0x1A},
        {"version_0X1f junk", 0x1F},
        {"version_0xg", 0},
        {"version_FFFFFFFF", 0xFFFFFFFFu},
        {"version_00000000001", 1},
        {"version_80000000", 0x80000000u},
        {"VERSION_1A", std::nullopt},
        {"version_", std::nullopt},
        {"version_g1", std::nullopt},
        // As %x reads it: blanks, a sign (negating modulo 2^32), "0x", in this order.
        {"version_ 1", 1},
        {"version_ \t\v\f0x1A", 0x1A},
        {"version_+1a", 0x1A},
        {"version_-1", 0xFFFFFFFFu},
        {"version_-0x10", 0xFFFFFFF0u},
        {"version_ -2", 0xFFFFFFFEu},
        {"version_- 1", std::nullopt},
        {"version_+", std::nullopt},
        {"version_0x", 0},
        {" version_1", std::nullopt},
        {"version_100000000", std::nullopt},
        {"", std::nullopt},
        {"\r\n", std::nullopt},
        // Only the first 511 bytes are read.
        {std::string(503, '\n') + "version_1A", std::nullopt},
        {std::string(502, '\n') + "version_1A", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(version_of(c.text), c.version) << c.text.substr(0, 40);
}

TEST(VersionFile, CheckedAgainstTheRecord) {
    test::IsolatedUser user;
    test::TempDir dir;
    const std::string fetched = dir.file("fetched.ver");
    struct Case {
        std::optional<std::vector<std::uint8_t>> record;  // nullopt: no record
        const char* file;                                 // nullptr: no file
        int result;
        std::uint32_t version;
    };
    using Bytes = std::vector<std::uint8_t>;
    // The result is 1 if the file is newer than the record, 0 if not, and -1 if the file gives no
    // version. The version handed back is the file's when it is newer and otherwise the record's.
    // A record that is missing or shorter than four bytes counts as 0, and a fifth byte is
    // ignored. Versions compare as unsigned: 0x80000000 is newer than 0x7FFFFFFF.
    const Case cases[] = {
        {std::nullopt, "version_1A\n", 1, 0x1A},
        {std::nullopt, "version_0\n", 0, 0},
        {Bytes{0x19, 0, 0, 0}, "version_1A", 1, 0x1A},
        {Bytes{0x1A, 0, 0, 0}, "version_1A", 0, 0x1A},
        {Bytes{0x1B, 0, 0, 0}, "version_1A", 0, 0x1B},
        {Bytes{0xFF, 0xFF, 0xFF, 0x7F}, "version_80000000", 1, 0x80000000u},
        {Bytes{0x00, 0x00, 0x00, 0x80}, "version_7FFFFFFF", 0, 0x80000000u},
        {Bytes{0x05, 0x00}, "version_1", 1, 1},
        {Bytes{0x10, 0, 0, 0, 0x99}, "version_10", 0, 0x10},
        {Bytes{0x10, 0, 0, 0}, "VERSION_1A", -1, 0x10},
        {Bytes{0x10, 0, 0, 0}, "", -1, 0x10},
        {std::nullopt, nullptr, -1, 0},
    };
    for (int kind = 0; kind < 3; ++kind) {
        const std::string record = user.data_file(version_record_name(kind));
        for (const auto& c : cases) {
            // Both files go first, because a case without a record or a file writes none and would
            // otherwise find the one left by the case before it.
            std::remove(record.c_str());
            std::remove(fetched.c_str());
            if (c.record) write_all(record, *c.record);
            if (c.file) write_text(fetched, c.file);
            // A value that no case expects, so it shows if check_version returns without setting
            // the version, also when the result is -1.
            std::uint32_t version = 0xDEAD;
            EXPECT_EQ(check_version(fetched.c_str(), kind, &version), c.result)
                << kind << " " << (c.file ? c.file : "-");
            EXPECT_EQ(version, c.version) << kind << " " << (c.file ? c.file : "-");
        }
    }
    write_text(fetched, "version_1");
    std::uint32_t version = 7;
    // Kinds run from 0 to 2. The fetched file is valid here, so the kind alone causes the failure,
    // and the version is still set, to 0.
    EXPECT_EQ(check_version(fetched.c_str(), 3, &version), -1);
    EXPECT_EQ(version, 0u);
}

TEST(VersionRecord, WrittenLittleEndianWhole) {
    test::IsolatedUser user;
    ASSERT_EQ(write_version_record(1, 0x1A2B3C4D), 1);
    // Lowest byte first, so the file reads the same whatever the byte order of the machine.
    EXPECT_EQ(read_all(user.data_file("ktco.ini")),
              (std::vector<std::uint8_t>{0x4D, 0x3C, 0x2B, 0x1A}));
    EXPECT_EQ(read_version_record(1), 0x1A2B3C4Du);
    // Writing kind 1 leaves kind 0 alone: it has no file and therefore reads as 0.
    EXPECT_EQ(read_version_record(0), 0u);
    EXPECT_FALSE(file_exists(user.data_file("kt.ini")));
    // Here 0 means failure and 1 success, unlike check_version, where failure is -1.
    EXPECT_EQ(write_version_record(5, 1), 0);
}

}  // namespace

namespace {

// Every prefix and every single-byte flip of a version file and of a version record.
TEST(VersionFile, TruncationAndBitFlipSweep) {
    const std::string good = "\r\nversion_0x1A2B\r\nnotes\r\n";
    // The digits start at offset 12: two bytes of line break, eight of "version_" and two of "0x".
    const std::size_t digits = good.find("1A2B");
    for (std::size_t n = 0; n <= good.size(); ++n) {
        SCOPED_TRACE(n);
        const auto v = version_of(good.substr(0, n));
        // Cut before "version_0" ends there is no version; cut in the digits, the digits
        // that are there.
        if (n < digits - 1) {
            EXPECT_EQ(v, std::nullopt);
        } else if (n <= digits) {
            EXPECT_EQ(v, 0u);  // "version_0", and "0x" with no digit after it reads as 0
        } else {
            // Counts the digits left after the cut, at most four. With n = 14 two remain, "1A",
            // and the version is 0x1A.
            const std::size_t have = std::min(n, digits + 4) - digits;
            EXPECT_EQ(v, std::strtoul(good.substr(digits, have).c_str(), nullptr, 16));
        }
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(at);
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0xA5);
        const auto v = version_of(flipped);
        // The tag must stand as it is; what follows the first line never matters.
        if (at >= 2 && at < digits - 2) {
            EXPECT_EQ(v, std::nullopt);
        }
        // This includes the line break right after the digits: '\r' ^ 0xA5 is 0xA8, which is no
        // hex digit and so still ends the number.
        if (at >= digits + 4) {
            EXPECT_EQ(v, 0x1A2Bu);
        }
    }
}

TEST(VersionRecord, TruncationAndBitFlipSweep) {
    test::IsolatedUser user;
    // Four bytes of record and one extra, so that the sweep also covers a file that is too long.
    const std::vector<std::uint8_t> good = {0x4D, 0x3C, 0x2B, 0x1A, 0xEE};
    const std::string record = user.data_file("ktp2g.ini");
    for (std::size_t n = 0; n <= good.size(); ++n) {
        write_all(record, std::vector<std::uint8_t>(good.begin(), good.begin() + n));
        EXPECT_EQ(read_version_record(2), n < 4 ? 0u : 0x1A2B3C4Du) << n;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        auto flipped = good;
        flipped[at] ^= 0xA5;
        write_all(record, flipped);
        // A record has no check of its own, so a damaged byte simply reads as another version.
        // With at = 1 the byte 0x3C becomes 0x99 and the result is 0x1A2B994D.
        const std::uint32_t want = at < 4 ? 0x1A2B3C4Du ^ (0xA5u << (8 * at)) : 0x1A2B3C4Du;
        EXPECT_EQ(read_version_record(2), want) << at;
    }
}

}  // namespace

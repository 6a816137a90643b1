// SPDX-License-Identifier: Apache-2.0
#include "base/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vtapa {
namespace {

// One read of a text: what it gave, whether a delimiter ended it, and where it left the
// cursor.
struct Read {
    std::string text;
    bool ended;
    std::size_t position;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
    return out << '"' << r.text << "\" ended " << r.ended << " at " << r.position;
}

template <typename Next>
std::vector<Read> read_all(std::string_view text, Next next) {
    Cursor c(as_bytes(text));
    std::vector<Read> out;
    bool ended = false;
    while (auto got = next(c, &ended)) out.push_back({std::string(*got), ended, c.position()});
    EXPECT_TRUE(c.empty());
    EXPECT_FALSE(next(c, &ended)) << "a read past the end";
    return out;
}

TEST(Cursor, LinesEndAtLfWithOrWithoutCr) {
    struct Case {
        std::string_view text;
        std::vector<Read> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {{"a", false, 1}}},
        {"a\n", {{"a", true, 2}}},
        {"a\r\nb", {{"a", true, 3}, {"b", false, 4}}},
        {"a\nb\r\n", {{"a", true, 2}, {"b", true, 5}}},
        // Blank lines are lines; the text's last line end makes no empty line after it.
        {"\n\r\n\n", {{"", true, 1}, {"", true, 3}, {"", true, 4}}},
        // One CR goes, before an LF or at the end; others stay, as do CRs inside a line.
        {"a\r\r\nb\r", {{"a\r", true, 4}, {"b", false, 6}}},
        {"a\rb\n\r", {{"a\rb", true, 4}, {"", false, 5}}},
        {"\r", {{"", false, 1}}},
        // A NUL is a byte like any other.
        {std::string_view("a\0b\nc", 5), {{std::string("a\0b", 3), true, 4}, {"c", false, 5}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_all(c.text, [](Cursor& in, bool* ended) { return in.line(ended); }), c.lines)
            << '"' << c.text << '"';
}

TEST(Cursor, PiecesEndAtTheirDelimiterAndKeepEmptyOnes) {
    struct Case {
        std::string_view text;
        std::string_view delimiter;
        std::vector<Read> pieces;
    };
    const Case cases[] = {
        {"", ";", {}},
        {"a", ";", {{"a", false, 1}}},
        {"a;;b;", ";", {{"a", true, 2}, {"", true, 3}, {"b", true, 5}}},
        {";a", ";", {{"", true, 1}, {"a", false, 2}}},
        // A delimiter of several bytes is found whole, never by its first byte alone.
        {"k: v\r\nx\ry\r\n\r\n", "\r\n", {{"k: v", true, 6}, {"x\ry", true, 11}, {"", true, 13}}},
        {"a\r\nb\r", "\r\n", {{"a", true, 3}, {"b\r", false, 5}}},
        {"a::b", "::", {{"a", true, 3}, {"b", false, 4}}},
        {"a:::b", "::", {{"a", true, 3}, {":b", false, 5}}},
        // An empty delimiter is never found: the rest is one piece.
        {"ab", "", {{"ab", false, 2}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            read_all(c.text, [&](Cursor& in, bool* ended) { return in.piece(c.delimiter, ended); }),
            c.pieces)
            << '"' << c.text << "\" at \"" << c.delimiter << '"';
}

TEST(Cursor, TextReadsMixWithTheByteReads) {
    const std::string_view text = "GET / HTTP/1.0\r\nHost: x\r\n\r\nbody";
    Cursor c(as_bytes(text));
    EXPECT_EQ(c.take_until(" "), "GET");
    EXPECT_EQ(c.u8(), ' ');
    EXPECT_EQ(c.line(), "/ HTTP/1.0");
    EXPECT_EQ(c.piece(": "), "Host");
    EXPECT_EQ(c.line(), "x");
    bool ended = false;
    EXPECT_EQ(c.line(&ended), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(c.rest(), "body");
    EXPECT_EQ(c.token(" "), "body");
    EXPECT_FALSE(c.line());
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The response header parser and the HTTP date parser: what they read and what they refuse.
#include "update/http_response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

using vtapa::parse_http_date;
using vtapa::parse_response_header;

int parse(const std::string& block, int* length = nullptr, std::int32_t* modified = nullptr) {
    return parse_response_header(
        {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, length, modified,
        nullptr, nullptr);
}

TEST(ResponseHeader, StatusAndContentLength) {
    struct Case {
        std::string block;
        int status;
        int content_length;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200, -1},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404, -1},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n", 304, 12},
        // No empty line: 0, even with a good status line.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", 0, -1},
        {"", 0, -1},
        // A status line that is not one.
        {"Http/1.1 200 OK\r\n\r\n", -1, -1},
        {"HTTP/1.1\r\n\r\n", -1, -1},
        {"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", -1, -1},
        {"ICY 200 OK\r\n\r\n", -1, -1},
        // A code that is no number reads as 0.
        {"HTTP/1.1 OK\r\n\r\n", 0, -1},
        // Names in any case; a blank before the colon moves the colon into the value.
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 10\r\n\r\n", 200, 10},
        {"HTTP/1.1 200 OK\r\ncontent-length:10\r\n\r\n", 200, 10},
        {"HTTP/1.1 200 OK\r\nContent-Length : 10\r\n\r\n", 200, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 200, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 200, 12},
        {"HTTP/1.1 200 OK\r\nContent-Lengthy: 5\r\nX-Content-Length: 6\r\n\r\n", 200, -1},
        {"HTTP/1.1 200 OK\r\n: Content-Length: 7\r\n\r\n", 200, 7},
        // The last of two wins; bare LF and CR split lines too.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 200, 2},
        {"HTTP/1.1 200 OK\nContent-Length: 3\r\n\r\n", 200, 3},
        // Only the header block counts, not what follows the empty line.
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 9\r\n\r\n", 200, -1},
        // Lines are cut at 2047 characters.
        {"HTTP/1.1 200 OK\r\nContent-Length:" + std::string(2031, ' ') + "12\r\n\r\n", 200, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length:" + std::string(2030, ' ') + "12\r\n\r\n", 200, 12},
        {"HTTP/1.1" + std::string(2040, ' ') + "200 OK\r\n\r\n", -1, -1},
        {"HTTP/1.1" + std::string(2030, ' ') + "200 OK\r\n\r\n", 200, -1},
    };
    for (const auto& c : cases) {
        int length = 77;
        EXPECT_EQ(parse(c.block, &length), c.status) << c.block.substr(0, 80);
        EXPECT_EQ(length, c.content_length) << c.block.substr(0, 80);
    }
}

TEST(ResponseHeader, BodyPositionAndLastModified) {
    const std::string block =
        "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody";
    std::size_t start = 0, length = 0;
    std::int32_t modified = 5;
    int content_length = 0;
    EXPECT_EQ(
        parse_response_header({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()},
                              &content_length, &modified, &start, &length),
        200);
    EXPECT_EQ(modified, 784111777);
    EXPECT_EQ(content_length, -1);
    EXPECT_EQ(block.substr(start), "body");
    EXPECT_EQ(length, 4u);

    // Outputs not asked for are left alone; a bad date reads as -1.
    modified = 5;
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nLast-Modified: yesterday\r\n\r\n", nullptr, &modified),
              200);
    EXPECT_EQ(modified, -1);
    modified = 5;
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n\r\n", nullptr, &modified), 200);
    EXPECT_EQ(modified, 0);
}

// A block with bytes after its end or a NUL inside it is read only up to where it ends.
TEST(ResponseHeader, StopsAtTheBlocksEnd) {
    const char text[] = "HTTP/1.1 200 OK\r\nA: 1\0Content-Length: 5\r\n\r\n";
    const std::string block(text, sizeof text - 1);
    int length = 0;
    EXPECT_EQ(parse(block, &length), 200);
    EXPECT_EQ(length, -1);
    const std::string cut = "HTTP/1.1 200 OK\r\n\r";
    EXPECT_EQ(parse(cut), 0);
}

TEST(HttpDate, ReadsTheFixedFormInAnyZone) {
    struct Case {
        const char* text;
        std::int32_t seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 07 Mar 2009 13:46:00 GMT", 1236433560},
        // The zone name and the weekday are not checked against anything.
        {"Mon, 06 Nov 1994 08:49:37 PST", 784111777},
        {"Sun, 06 Nov 1994 08:49:37", 784111777},
        // Fields beyond their range carry over.
        {"Sun, 31 Feb 2009 00:00:60 GMT", 1236038460},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        // Refused: older forms, names in another case, missing fields, past 32 bits.
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
        {"Sun Nov  6 08:49:37 1994", -1},
        {"sun, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49", -1},
        {"Sun, 06 Nov 1994", -1},
        {"", -1},
        {"Tue, 19 Jan 2038 03:14:08 GMT", -1},
    };
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
        vtapa::test::ScopedEnv tz("TZ", std::string(zone));
        tzset();
        for (const auto& c : cases)
            EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text << " " << zone;
    }
    tzset();
}

}  // namespace

namespace {

// Every prefix of a whole response and every single-byte flip: the parser never reads past
// the block, gives -1, 0 or a status, and its body position always lies within the block.
TEST(ResponseHeader, TruncationAndBitFlipSweep) {
    const std::string good =
        "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n"
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: x\r\n\r\nbody bytes";
    const std::size_t header_size = good.find("\r\n\r\n") + 4;
    struct Parsed {
        int status;
        int length;
        std::int32_t modified;
        std::size_t start, body;
    };
    auto parse_all = [](const std::string& block) {
        Parsed p{};
        p.start = p.body = SIZE_MAX;
        p.status = parse_response_header(
            {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, &p.length,
            &p.modified, &p.start, &p.body);
        return p;
    };
    for (std::size_t n = 0; n <= good.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so a read past them is a fault the sanitizers see.
        const std::string cut = good.substr(0, n);
        const Parsed p = parse_all(cut);
        if (n < header_size) {
            EXPECT_EQ(p.status, 0);  // no blank line yet
            EXPECT_EQ(p.length, -1);
        } else {
            // Everything up to the blank line was there: the body's cut changes nothing else.
            EXPECT_EQ(p.status, 200);
            EXPECT_EQ(p.length, 1234);
            EXPECT_EQ(p.modified, 784111777);
            EXPECT_EQ(p.start, header_size);
            EXPECT_EQ(p.body, n - header_size);
        }
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(at);
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0xA5);
        const Parsed p = parse_all(flipped);
        EXPECT_GE(p.status, -1);
        if (p.status != 0) {
            ASSERT_LE(p.start, flipped.size());
            EXPECT_EQ(p.start + p.body, flipped.size());
        }
        if (at >= header_size) {
            EXPECT_EQ(p.status, 200) << "a flip in the body";
        }
        // A flip in the status line's "HTTP/" refuses the block.
        if (at < 5) {
            EXPECT_EQ(p.status, -1);
        }
    }
}

}  // namespace

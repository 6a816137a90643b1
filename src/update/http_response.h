// SPDX-License-Identifier: Apache-2.0
// The two text routines applied to the raw response headers of an update download: the
// response header parser and the HTTP date parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vtapa {

// Parses a raw header block (status line and header lines each ended by CR LF, then an empty
// line; it need not be NUL-terminated). Gives the status code (a code that is not a number
// reads as 0), 0 when the block holds no CR LF CR LF, -1 when the status line is missing or
// does not begin with "HTTP/" or has no code. Each output is written only when given:
// content_length (preset -1) from "Content-Length", last_modified (preset 0) from
// "Last-Modified" through parse_http_date, body_start and body_length (the bytes after the
// empty line). Lines are read with at most 2047 characters; a header that comes twice leaves
// the last value.
int parse_response_header(std::span<const std::uint8_t> block, int* content_length,
                          std::int32_t* last_modified, std::size_t* body_start,
                          std::size_t* body_length);

// "Sun, 06 Nov 1994 08:49:37 GMT" to seconds since 1970-01-01 00:00:00 UTC, whatever the
// machine's time zone; the zone name is not read. -1 for any other form (weekday and month
// names are case-sensitive) and for an instant a signed 32-bit count cannot hold.
std::int32_t parse_http_date(const char* text);

}  // namespace vtapa

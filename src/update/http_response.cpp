// SPDX-License-Identifier: Apache-2.0
// Header block, as WinINet hands it over (HTTP_QUERY_RAW_HEADERS_CRLF):
//
//   "HTTP/1.1 200 OK" CR LF           status line: version, blank, code, blank, reason
//   "Content-Length: 1234" CR LF      header lines: name, ':', value
//   ...
//   CR LF                             empty line; the body (if any) follows
//
// Lines split at CR and at LF; empty ones fall away. A header name runs from the first
// character that is neither ':' nor blank to the next ':' or blank; its value is everything
// after that one character, leading blanks included.
#include "update/http_response.h"

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/calendar.h"
#include "base/cursor.h"
#include "base/number_text.h"

namespace vtapa {
namespace {

// Lines are read into a buffer of this size, the last byte kept for the NUL.
constexpr std::size_t kLineBuffer = 2048;
constexpr std::string_view kLineEnds = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// A line as the parser's line buffer holds it: cut at 2047 characters.
Cursor line_of(std::string_view line) {
    return Cursor(as_bytes(line.substr(0, kLineBuffer - 1)));
}

}  // namespace

int parse_response_header(std::span<const std::uint8_t> block, int* content_length,
                          std::int32_t* last_modified, std::size_t* body_start,
                          std::size_t* body_length) {
    if (content_length) *content_length = -1;
    if (last_modified) *last_modified = 0;

    Cursor in(block);
    const auto end = in.find(kBlankLine);
    if (!end) return 0;
    const std::size_t header_size = *end + kBlankLine.size();
    if (body_start) *body_start = header_size;
    if (body_length) *body_length = block.size() - header_size;

    // The header text, as a C string would hold it: up to a NUL within it.
    Cursor whole(*in.bytes(header_size));
    Cursor text(as_bytes(whole.take_until(std::string_view("\0", 1))));

    auto status_line = text.token(kLineEnds);
    if (!status_line) return -1;
    Cursor status = line_of(*status_line);
    if (status.rest().substr(0, 5) != "HTTP/") return -1;
    status.token(" ");
    auto code = status.token(" ");
    if (!code) return -1;
    const int status_code = atoi_value(*code);

    while (auto raw = text.token(kLineEnds)) {
        Cursor line = line_of(*raw);
        bool ended = false;
        auto name_token = line.token(": ", &ended);
        if (!name_token) continue;
        std::string name(*name_token);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The value is the rest after the character that ended the name; an empty rest is
        // no value.
        std::optional<std::string_view> value;
        if (ended && !line.empty()) value = line.rest();
        if (name == "content-length" && content_length) {
            if (value) *content_length = atoi_value(*value);
        } else if (name == "last-modified" && last_modified) {
            if (value) *last_modified = parse_http_date(std::string(*value).c_str());
        }
    }
    return status_code;
}

std::int32_t parse_http_date(const char* text) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) return -1;
    Cursor in(as_bytes(text));

    auto weekday = in.token(", ");
    if (!weekday) return -1;
    bool known = false;
    for (const char* d : kDays) known = known || *weekday == d;
    if (!known) return -1;

    auto day = in.token(" ");
    auto month_name = day ? in.token(" ") : std::nullopt;
    if (!month_name) return -1;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (*month_name == kMonths[i]) month = i;
    if (month < 0) return -1;
    auto year = in.token(" ");
    auto hour = year ? in.token(":") : std::nullopt;
    auto minute = hour ? in.token(":") : std::nullopt;
    auto second = minute ? in.token(":") : std::nullopt;
    if (!second) return -1;

    // The fields read as UTC; out-of-range values carry over as a calendar conversion does.
    const long long days = days_from_civil(atoi_value(*year), static_cast<unsigned>(month + 1), 1) +
                           atoi_value(*day) - 1;
    const long long seconds = days * 86400 + static_cast<long long>(atoi_value(*hour)) * 3600 +
                              static_cast<long long>(atoi_value(*minute)) * 60 +
                              atoi_value(*second);
    if (seconds < INT32_MIN || seconds > INT32_MAX) return -1;
    return static_cast<std::int32_t>(seconds);
}

}  // namespace vtapa

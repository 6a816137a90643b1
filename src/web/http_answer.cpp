// SPDX-License-Identifier: Apache-2.0
#include "web/http_answer.h"

#include <cstdio>

#include "base/calendar.h"

namespace vtapa {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        // A status without a case gets the phrase of 500, so a new status needs its own case.
        default:
            return "Internal Server Error";
    }
}

std::string response_head(int status, std::string_view type, long long length,
                          const std::optional<std::int64_t>& modified) {
    char line[256];
    std::string head;
    // Only numbers and the fixed phrases go through the 256-byte buffer; type is appended
    // directly, so its length isn't cut.
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, reason(status));
    head += line;
    head += "Date: " + http_date(unix_seconds_now()) + "\r\n";
    head += "Server: vtapa\r\n";
    head += "Content-Type: ";
    head += type;
    head += "\r\n";
    std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", length);
    head += line;
    if (modified) head += "Last-Modified: " + http_date(*modified) + "\r\n";
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (status == 405) head += "Allow: GET, HEAD\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

std::string_view content_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "a.b/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

std::string http_date(std::int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr std::int64_t kDay = 86400;
    std::int64_t days = seconds / kDay, in_day = seconds % kDay;
    // Division rounds toward zero, so times before 1970 leave a negative remainder: -1 gives day 0
    // and -1, corrected to day -1 and 86399, which is 23:59:59.
    if (in_day < 0) {
        in_day += kDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    // Four digits of year, as the fixed form has them.
    if (date.year < 0 || date.year > 9999) return "Thu, 01 Jan 1970 00:00:00 GMT";
    char text[64];
    // The English names come from the tables because an HTTP date mustn't follow the locale;
    // months count from 1, hence the - 1.
    std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                  kDays[weekday_from_days(days)], date.day, kMonths[date.month - 1],
                  static_cast<long long>(date.year), int(in_day / 3600), int(in_day / 60 % 60),
                  int(in_day % 60));
    return text;
}

}  // namespace vtapa

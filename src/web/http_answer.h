// SPDX-License-Identifier: Apache-2.0
// The answers of the static web server:
//
//   "HTTP/1.1" SP status SP reason CRLF
//   "Date:" "Server:" "Content-Type:" "Content-Length:"
//   [ "Last-Modified:" ] [ "Allow:" ] "Connection: close"   each ended by CRLF
//   CRLF
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtapa {

// The reason phrase of a status the server gives.
const char* reason(int status);

// The head of an answer; modified is seconds since 1970 (UTC).
std::string response_head(int status, std::string_view type, long long length,
                          const std::optional<std::int64_t>& modified);

// The content type the server names for a file, by its extension.
std::string_view content_type(std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string http_date(std::int64_t seconds);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The two HTTP requests of the page check: the site's date, from the Date header of its
// "index.html", and the content of one check file. Each request has a WinINet session of
// its own with 3-second time-outs and 4 connect retries, so an unreachable site costs a
// bounded wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/win32.h"

namespace vtapa {

// The install's day offset k, 0..364: the sum of the four little-endian 32-bit words of
// the store mask ("cache", REG_BINARY) modulo 2^32, modulo 365; nullopt without the value.
// Every install looks up the files of a date k days after the server's, fixed for it.
std::optional<std::uint32_t> install_day_offset();

// Moves date by days whole days (through its FILETIME); 1 on success, 0 when the date does
// not convert.
int shift_date(win32::SYSTEMTIME& date, std::uint32_t days);

// Zeroes date, fetches url and stores its Date header (UTC) moved by the install's day
// offset. 1 on success, 0 when the session or the request does not open or the response
// has no readable Date; the status code is not looked at.
int date_fetch(const char* url, win32::SYSTEMTIME& date);

// Fetches url into buffer, in pieces of at most 4096 bytes, until a read fails or gives
// nothing or the buffer is full; the number of bytes stored (0 when nothing opens).
std::size_t content_fetch(const char* url, std::span<std::uint8_t> buffer);

}  // namespace vtapa

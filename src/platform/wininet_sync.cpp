// SPDX-License-Identifier: Apache-2.0
// The synchronous URL fetch: one call that returns once the final response's headers are in.
#include <strings.h>

#include <cstring>

#include "platform/wininet_internal.h"

namespace win32 {

using namespace inet;

namespace {

constexpr std::size_t kMaxUrl = 64 * 1024;

// "http" or "https" from the URL, or empty (with the error to report).
std::string scheme_of(const char* url, DWORD* error) {
    if (strncasecmp(url, "http://", 7) == 0) return "http";
    if (strncasecmp(url, "https://", 8) == 0) return "https";
    *error =
        std::strstr(url, "://") ? ERROR_INTERNET_UNRECOGNIZED_SCHEME : ERROR_INTERNET_INVALID_URL;
    return {};
}

}  // namespace

HINTERNET InternetOpenUrlA(HINTERNET session, LPCSTR url, LPCSTR headers, DWORD headers_length,
                           DWORD flags, std::uintptr_t context) {
    auto s = find_as<Session>(session, Kind::Session);
    if (!s) return nullptr;
    if (!url || std::strlen(url) > kMaxUrl || !plain_url_text(url)) {
        ::SetLastError(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    DWORD error = 0;
    std::string scheme = scheme_of(url, &error);
    if (scheme.empty()) {
        ::SetLastError(error);
        return nullptr;
    }

    auto r = new_request(s, *s, url, scheme, flags, context);
    r->async = false;  // the URL is fetched here, whatever the session is
    TransferConfig& c = r->config;
    if (!split_headers(headers, headers_length, &c.headers)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->transfer = std::make_unique<Transfer>(c);
        r->sent = true;
    }
    r->transfer->start(nullptr);
    if (r->transfer->wait_headers(&error) != Transfer::Status::Ready) {
        r->transfer->stop();
        ::SetLastError(error);
        return nullptr;
    }
    return register_handle(std::move(r));
}

}  // namespace win32

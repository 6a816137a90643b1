// SPDX-License-Identifier: Apache-2.0
// Reading a response, in both kinds of session: its headers, what of the body has arrived,
// the body itself.
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/number_text.h"
#include "platform/wininet_internal.h"

namespace win32 {

using namespace inet;

namespace {

// The request, once its response's headers are in.
std::shared_ptr<Request> answered(HINTERNET handle) {
    auto r = find_as<Request>(handle, Kind::Request);
    if (!r) return nullptr;
    // Guards the pointer against a send that is just creating the transfer on another thread.
    std::lock_guard<std::mutex> lock(r->mutex);
    if (!r->transfer || !r->transfer->headers_ready()) {
        ::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return nullptr;
    }
    // Callers go on to use r->transfer without the lock. That holds because the send sets it once
    // and nothing resets it while the request lives.
    return r;
}

// The value of the first header called name, blanks around it removed.
bool header_value(std::string_view block, std::string_view name, std::string* value) {
    vtapa::Cursor lines(vtapa::as_bytes(block));
    bool ended = false;
    lines.piece("\r\n", &ended);  // the status line
    while (ended) {
        const std::optional<std::string_view> line = lines.piece("\r\n", &ended);
        if (!line || !ended) break;  // whole lines only
        auto colon = line->find(':');
        if (colon != name.size() || strncasecmp(line->data(), name.data(), name.size()) != 0)
            continue;
        std::string_view v = line->substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        value->assign(v);
        return true;
    }
    return false;
}

// *length counts the NUL on failure but not on success. For "200" a 3-byte buffer fails and sets
// 4, while a 4-byte one succeeds and sets 3. A null buffer therefore serves to ask for the size.
BOOL give_text(const std::string& text, LPVOID buffer, LPDWORD length) {
    DWORD need = static_cast<DWORD>(text.size() + 1);
    if (!buffer || *length < need) {
        *length = need;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = '\0';
    *length = static_cast<DWORD>(text.size());
    return TRUE;
}

// Room is checked before the text is parsed, so a short buffer is reported even when the header
// holds no number.
BOOL give_number(const std::string& text, LPVOID buffer, LPDWORD length) {
    if (!buffer || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The limit is the largest DWORD, so the narrowing cast below loses nothing.
    const auto v = vtapa::read_number(text, vtapa::Digits::kDecimal, 0xFFFFFFFFu);
    if (!v) {
        ::SetLastError(ERROR_HTTP_INVALID_HEADER);
        return FALSE;
    }
    DWORD d = static_cast<DWORD>(*v);
    std::memcpy(buffer, &d, sizeof d);
    *length = sizeof d;
    return TRUE;
}

BOOL give_date(const std::string& text, LPVOID buffer, LPDWORD length) {
    if (!buffer || *length < sizeof(SYSTEMTIME)) {
        *length = sizeof(SYSTEMTIME);
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // curl_getdate gives -1 for text it cannot parse. The test for a negative value catches that,
    // and also refuses dates before 1970.
    std::time_t t = curl_getdate(text.c_str(), nullptr);
    std::tm tm{};
    if (t < 0 || !gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1601 || tm.tm_year + 1900 > 30827) {
        ::SetLastError(ERROR_HTTP_INVALID_HEADER);
        return FALSE;
    }
    SYSTEMTIME st{};
    // tm counts years from 1900 and months from 0: November 1994 arrives as 94 and 10 and leaves
    // as 1994 and 11. Both structures number weekdays from Sunday as 0, and the milliseconds stay
    // 0.
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    std::memcpy(buffer, &st, sizeof st);
    *length = sizeof st;
    return TRUE;
}

// Turns a transfer's status into the BOOL and last error of the API. Pending is FALSE too, so a
// caller must check for ERROR_IO_PENDING before treating it as a failure.
BOOL report(Transfer::Status st, DWORD error) {
    switch (st) {
        case Transfer::Status::Ready:
            return TRUE;
        case Transfer::Status::Pending:
            ::SetLastError(ERROR_IO_PENDING);
            return FALSE;
        // A zero error is replaced so that FALSE does not come with a last error that reads as
        // success.
        default:
            ::SetLastError(error ? error : ERROR_INTERNET_INTERNAL_ERROR);
            return FALSE;
    }
}

}  // namespace

BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD buffer_length,
                    LPDWORD index) {
    // answered() has already set the last error when it returns null.
    auto r = answered(request);
    if (!r) return FALSE;
    if (!buffer_length) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only one header of each name is given; a later index finds none.
    if (index && *index != 0) {
        ::SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    // The top four bits say in which form the value is wanted and the low sixteen which value; the
    // bits between are ignored.
    const DWORD modifiers = info_level & 0xF0000000u;
    const DWORD level = info_level & 0x0000FFFFu;
    const std::string block = r->transfer->raw_headers();
    std::string text;
    BOOL ok = FALSE;
    // found and ok fail differently. found turns false for a missing header and for an unsupported
    // level or form, and the error is set at the end; when only ok is FALSE, the give_ function
    // has set it.
    bool found = true;
    switch (level) {
        case HTTP_QUERY_RAW_HEADERS_CRLF:
            if (modifiers != 0)
                found = false;
            else
                ok = give_text(block, buffer, buffer_length);
            break;
        case HTTP_QUERY_STATUS_CODE:
            // Made into text so that it can go through the same helpers as the header values.
            text = std::to_string(r->transfer->status_code());
            if (modifiers == HTTP_QUERY_FLAG_NUMBER)
                ok = give_number(text, buffer, buffer_length);
            else if (modifiers == 0)
                ok = give_text(text, buffer, buffer_length);
            else
                found = false;
            break;
        case HTTP_QUERY_CONTENT_LENGTH:
        case HTTP_QUERY_DATE: {
            const char* name = level == HTTP_QUERY_DATE ? "Date" : "Content-Length";
            if (!header_value(block, name, &text)) {
                found = false;
            } else if (modifiers == 0) {
                ok = give_text(text, buffer, buffer_length);
            } else if (modifiers == HTTP_QUERY_FLAG_NUMBER) {
                ok = give_number(text, buffer, buffer_length);
            } else if (modifiers == HTTP_QUERY_FLAG_SYSTEMTIME) {
                ok = give_date(text, buffer, buffer_length);
            } else {
                found = false;
            }
            break;
        }
        default:
            found = false;
    }
    if (!found) {
        ::SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    // The next call with the same index then fails with ERROR_HTTP_HEADER_NOT_FOUND, which ends a
    // caller's loop. After a short buffer the index is unchanged, so the call can be repeated with
    // a larger one.
    if (ok && index) *index = 1;
    return ok;
}

BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytes_available, DWORD, std::uintptr_t) {
    auto r = answered(file);
    if (!r) return FALSE;
    if (!bytes_available) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = 0;
    // The session's mode decides both arguments: a synchronous call blocks and passes an empty
    // completion, an asynchronous one passes a completion and does not block.
    auto done = r->async ? completion_for(file, *r) : Transfer::Completion{};
    // If this is left pending, the worker writes the count later, so bytes_available must stay
    // valid until the callback.
    auto st = r->transfer->available(bytes_available, !r->async, std::move(done), &error);
    return report(st, error);
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read) {
    auto r = answered(file);
    if (!r) return FALSE;
    // A null buffer is accepted when no bytes are asked for.
    if (!bytes_read || (!buffer && bytes_to_read > 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytes_read = 0;
    // Returns at once without touching the transfer, so no callback follows even in an
    // asynchronous session.
    if (bytes_to_read == 0) return TRUE;
    DWORD error = 0;
    auto done = r->async ? completion_for(file, *r) : Transfer::Completion{};
    // When pending, buffer and bytes_read both belong to the operation until its callback runs. At
    // the end of the body the read succeeds with a count of 0.
    auto st = r->transfer->read(static_cast<std::uint8_t*>(buffer), bytes_to_read, bytes_read,
                                !r->async, std::move(done), &error);
    return report(st, error);
}

}  // namespace win32

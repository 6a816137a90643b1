// SPDX-License-Identifier: Apache-2.0
// WinINet over libcurl, in namespace win32: the connection state, the synchronous URL fetch
// of the page check and the asynchronous HTTP session of the update. Real HTTP/1.1, TLS with
// the system's certificate checks on port 443, the proxy environment, time-outs; a body is
// streamed, never held whole beyond the caller's buffer.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/types.h"

namespace win32 {

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// Connection state: INTERNET_CONNECTION_LAN when an interface other than loopback is up.
inline constexpr DWORD INTERNET_CONNECTION_MODEM = 0x01;
inline constexpr DWORD INTERNET_CONNECTION_LAN = 0x02;
inline constexpr DWORD INTERNET_CONNECTION_PROXY = 0x04;
inline constexpr DWORD INTERNET_CONNECTION_OFFLINE = 0x20;
BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved);

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;
inline constexpr DWORD INTERNET_FLAG_ASYNC = 0x10000000;

inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_CONNECT_RETRIES = 3;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr DWORD INTERNET_OPTION_DATA_SEND_TIMEOUT = 7;
inline constexpr DWORD INTERNET_OPTION_DATA_RECEIVE_TIMEOUT = 8;

inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000;
inline constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
inline constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;
inline constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_DATE = 9;
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD HTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

inline constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;

// Last-error values of the WinINet calls.
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;
inline constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURE_FAILURE = 12175;

struct INTERNET_ASYNC_RESULT {
    std::uintptr_t dwResult;
    DWORD dwError;
};

using INTERNET_STATUS_CALLBACK = void(CALLBACK*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                                 LPVOID status_info, DWORD status_info_length);
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);

// A session. PRECONFIG takes the proxy from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy as libcurl reads them), DIRECT uses none, PROXY the one named.
HINTERNET InternetOpenA(LPCSTR agent, DWORD access_type, LPCSTR proxy, LPCSTR proxy_bypass,
                        DWORD flags);
// The time-outs (4-byte values in milliseconds; 0 and 0xFFFFFFFF wait without end) and the
// connect retries, on a session, connection or request; children take their parent's values
// when they are made. A refused connection is tried again up to the retries; a connection
// attempt that times out is not. The receive time-out bounds the time from the connection
// to the final response's headers, the data receive time-out every wait for body bytes.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD buffer_length);
// Synchronous fetch of a whole URL (page check): http and https only, returns once the final
// response's headers have arrived. Redirects are followed up to a small maximum unless
// INTERNET_FLAG_NO_AUTO_REDIRECT; across schemes only as INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP
// (to http) and INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS (to https) allow. No cookies, no cache.
HINTERNET InternetOpenUrlA(HINTERNET session, LPCSTR url, LPCSTR headers, DWORD headers_length,
                           DWORD flags, std::uintptr_t context);
// HTTP_QUERY_RAW_HEADERS_CRLF: status line and header lines of the final response, each
// ended by CR LF, then an empty line. HTTP_QUERY_DATE with HTTP_QUERY_FLAG_SYSTEMTIME: the
// Date header as a SYSTEMTIME in UTC. HTTP_QUERY_STATUS_CODE and HTTP_QUERY_CONTENT_LENGTH,
// as text or with HTTP_QUERY_FLAG_NUMBER as a DWORD. A text that does not fit with its NUL
// fails with ERROR_INSUFFICIENT_BUFFER and *buffer_length set to the bytes needed; on success
// *buffer_length is the text's length without the NUL.
BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD buffer_length,
                    LPDWORD index);
// The body is delimited by the end of the connection (or the chunked encoding), not by a
// Content-Length header: the caller sees every byte the server sent and can tell a body that
// is shorter or longer than its declared length. A read gives what has arrived.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read);
// Closing a request stops its transfer; no callback for it runs after the call returns.
BOOL InternetCloseHandle(HINTERNET handle);

// Asynchronous session (update): the callback is called from a worker thread with
// INTERNET_STATUS_REQUEST_COMPLETE and an INTERNET_ASYNC_RESULT (dwResult non-zero on
// success, zero with dwError on failure), for requests whose context value is not 0. Calls
// that have not completed fail with ERROR_IO_PENDING: HttpSendRequestA always, and
// InternetQueryDataAvailable and InternetReadFile when no byte has arrived yet. A pending
// call writes its outputs (count, bytes) before its completion is reported; they must stay
// valid until then or until the request is closed. InternetConnectA and HttpOpenRequestA
// complete at once.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle,
                                                   INTERNET_STATUS_CALLBACK callback);
HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user,
                           LPCSTR password, DWORD service, DWORD flags, std::uintptr_t context);
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version,
                           LPCSTR referrer, LPCSTR* accept_types, DWORD flags,
                           std::uintptr_t context);
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headers_length, LPVOID optional,
                      DWORD optional_length);
BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytes_available, DWORD flags,
                                std::uintptr_t context);

}  // namespace win32

#endif  // _WIN32

// SPDX-License-Identifier: Apache-2.0
// The platform interfaces on Windows: the system's own kernel32, advapi32, shell32, shlwapi,
// version, ws2_32 and wininet, under the names the library is written against. The library
// calls the registry, files, modules, kernel objects, shell folders and version resources by
// their global names, and WinSock and WinINet through namespace win32, as with the stand-ins
// that src/platform/ builds for other systems.
//
// The system headers give most constants as macros, which a qualified name such as
// win32::WSAEWOULDBLOCK cannot name; those that the library names through win32 are typed
// constants here, with the values the system headers give them. MAX_PATH is a size, as the
// library uses it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off: winsock2.h must come before windows.h
#include <windows.h>
#include <winsock2.h>
// clang-format on
#include <shlobj.h>
#include <shlwapi.h>
#include <wininet.h>
#include <winver.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Not in every SDK's wininet.h.
#ifndef ERROR_INTERNET_SECURE_FAILURE
#define ERROR_INTERNET_SECURE_FAILURE 12175
#endif

namespace win32 {
using ::HINTERNET;
using ::INTERNET_PORT;
using ::SOCKET;
}  // namespace win32

// The constants the library names through namespace win32: type and name.
#define VTAPA_WIN32_CONSTANTS(X)                     \
    X(SOCKET, INVALID_SOCKET)                        \
    X(int, SOCKET_ERROR)                             \
    X(int, WSAEINTR)                                 \
    X(int, WSAEBADF)                                 \
    X(int, WSAEACCES)                                \
    X(int, WSAEFAULT)                                \
    X(int, WSAEINVAL)                                \
    X(int, WSAEMFILE)                                \
    X(int, WSAEWOULDBLOCK)                           \
    X(int, WSAEINPROGRESS)                           \
    X(int, WSAEALREADY)                              \
    X(int, WSAENOTSOCK)                              \
    X(int, WSAEDESTADDRREQ)                          \
    X(int, WSAEMSGSIZE)                              \
    X(int, WSAEPROTOTYPE)                            \
    X(int, WSAENOPROTOOPT)                           \
    X(int, WSAEPROTONOSUPPORT)                       \
    X(int, WSAESOCKTNOSUPPORT)                       \
    X(int, WSAEOPNOTSUPP)                            \
    X(int, WSAEAFNOSUPPORT)                          \
    X(int, WSAEADDRINUSE)                            \
    X(int, WSAEADDRNOTAVAIL)                         \
    X(int, WSAENETDOWN)                              \
    X(int, WSAENETUNREACH)                           \
    X(int, WSAENETRESET)                             \
    X(int, WSAECONNABORTED)                          \
    X(int, WSAECONNRESET)                            \
    X(int, WSAENOBUFS)                               \
    X(int, WSAEISCONN)                               \
    X(int, WSAENOTCONN)                              \
    X(int, WSAESHUTDOWN)                             \
    X(int, WSAETIMEDOUT)                             \
    X(int, WSAECONNREFUSED)                          \
    X(int, WSAEHOSTDOWN)                             \
    X(int, WSAEHOSTUNREACH)                          \
    X(int, WSAHOST_NOT_FOUND)                        \
    X(int, WSATRY_AGAIN)                             \
    X(int, WSANO_RECOVERY)                           \
    X(int, WSANO_DATA)                               \
    X(int, SD_RECEIVE)                               \
    X(int, SD_SEND)                                  \
    X(int, SD_BOTH)                                  \
    X(DWORD, INTERNET_CONNECTION_MODEM)              \
    X(DWORD, INTERNET_CONNECTION_LAN)                \
    X(DWORD, INTERNET_CONNECTION_PROXY)              \
    X(DWORD, INTERNET_CONNECTION_OFFLINE)            \
    X(DWORD, INTERNET_OPEN_TYPE_PRECONFIG)           \
    X(DWORD, INTERNET_OPEN_TYPE_DIRECT)              \
    X(DWORD, INTERNET_OPEN_TYPE_PROXY)               \
    X(DWORD, INTERNET_FLAG_ASYNC)                    \
    X(DWORD, INTERNET_OPTION_CONNECT_TIMEOUT)        \
    X(DWORD, INTERNET_OPTION_CONNECT_RETRIES)        \
    X(DWORD, INTERNET_OPTION_SEND_TIMEOUT)           \
    X(DWORD, INTERNET_OPTION_RECEIVE_TIMEOUT)        \
    X(DWORD, INTERNET_OPTION_DATA_SEND_TIMEOUT)      \
    X(DWORD, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT)   \
    X(DWORD, INTERNET_FLAG_RELOAD)                   \
    X(DWORD, INTERNET_FLAG_SECURE)                   \
    X(DWORD, INTERNET_FLAG_NO_CACHE_WRITE)           \
    X(DWORD, INTERNET_FLAG_NO_COOKIES)               \
    X(DWORD, INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP)  \
    X(DWORD, INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS) \
    X(DWORD, INTERNET_FLAG_NO_AUTO_REDIRECT)         \
    X(DWORD, INTERNET_FLAG_NO_UI)                    \
    X(DWORD, INTERNET_FLAG_PRAGMA_NOCACHE)           \
    X(DWORD, INTERNET_SERVICE_HTTP)                  \
    X(INTERNET_PORT, INTERNET_DEFAULT_HTTP_PORT)     \
    X(INTERNET_PORT, INTERNET_DEFAULT_HTTPS_PORT)    \
    X(DWORD, HTTP_QUERY_CONTENT_LENGTH)              \
    X(DWORD, HTTP_QUERY_DATE)                        \
    X(DWORD, HTTP_QUERY_STATUS_CODE)                 \
    X(DWORD, HTTP_QUERY_RAW_HEADERS_CRLF)            \
    X(DWORD, HTTP_QUERY_FLAG_SYSTEMTIME)             \
    X(DWORD, HTTP_QUERY_FLAG_NUMBER)                 \
    X(DWORD, INTERNET_STATUS_REQUEST_COMPLETE)       \
    X(DWORD, ERROR_INTERNET_TIMEOUT)                 \
    X(DWORD, ERROR_INTERNET_INTERNAL_ERROR)          \
    X(DWORD, ERROR_INTERNET_INVALID_URL)             \
    X(DWORD, ERROR_INTERNET_UNRECOGNIZED_SCHEME)     \
    X(DWORD, ERROR_INTERNET_NAME_NOT_RESOLVED)       \
    X(DWORD, ERROR_INTERNET_INVALID_OPTION)          \
    X(DWORD, ERROR_INTERNET_BAD_OPTION_LENGTH)       \
    X(DWORD, ERROR_INTERNET_OPERATION_CANCELLED)     \
    X(DWORD, ERROR_INTERNET_INCORRECT_HANDLE_TYPE)   \
    X(DWORD, ERROR_INTERNET_INCORRECT_HANDLE_STATE)  \
    X(DWORD, ERROR_INTERNET_CANNOT_CONNECT)          \
    X(DWORD, ERROR_INTERNET_CONNECTION_ABORTED)      \
    X(DWORD, ERROR_INTERNET_CONNECTION_RESET)        \
    X(DWORD, ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR)  \
    X(DWORD, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR)  \
    X(DWORD, ERROR_INTERNET_INVALID_CA)              \
    X(DWORD, ERROR_HTTP_HEADER_NOT_FOUND)            \
    X(DWORD, ERROR_HTTP_INVALID_SERVER_RESPONSE)     \
    X(DWORD, ERROR_HTTP_INVALID_HEADER)              \
    X(DWORD, ERROR_HTTP_REDIRECT_FAILED)             \
    X(DWORD, ERROR_INTERNET_SECURE_FAILURE)

// Their values, taken while the macros still stand.
namespace win32::system_values {
#define VTAPA_WIN32_VALUE(type, name) inline constexpr type name##_value = static_cast<type>(name);
VTAPA_WIN32_CONSTANTS(VTAPA_WIN32_VALUE)
#undef VTAPA_WIN32_VALUE
}  // namespace win32::system_values

#undef MAX_PATH
#undef INTERNET_INVALID_STATUS_CALLBACK
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef WSAEINTR
#undef WSAEBADF
#undef WSAEACCES
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAEALREADY
#undef WSAENOTSOCK
#undef WSAEDESTADDRREQ
#undef WSAEMSGSIZE
#undef WSAEPROTOTYPE
#undef WSAENOPROTOOPT
#undef WSAEPROTONOSUPPORT
#undef WSAESOCKTNOSUPPORT
#undef WSAEOPNOTSUPP
#undef WSAEAFNOSUPPORT
#undef WSAEADDRINUSE
#undef WSAEADDRNOTAVAIL
#undef WSAENETDOWN
#undef WSAENETUNREACH
#undef WSAENETRESET
#undef WSAECONNABORTED
#undef WSAECONNRESET
#undef WSAENOBUFS
#undef WSAEISCONN
#undef WSAENOTCONN
#undef WSAESHUTDOWN
#undef WSAETIMEDOUT
#undef WSAECONNREFUSED
#undef WSAEHOSTDOWN
#undef WSAEHOSTUNREACH
#undef WSAHOST_NOT_FOUND
#undef WSATRY_AGAIN
#undef WSANO_RECOVERY
#undef WSANO_DATA
#undef SD_RECEIVE
#undef SD_SEND
#undef SD_BOTH
#undef INTERNET_CONNECTION_MODEM
#undef INTERNET_CONNECTION_LAN
#undef INTERNET_CONNECTION_PROXY
#undef INTERNET_CONNECTION_OFFLINE
#undef INTERNET_OPEN_TYPE_PRECONFIG
#undef INTERNET_OPEN_TYPE_DIRECT
#undef INTERNET_OPEN_TYPE_PROXY
#undef INTERNET_FLAG_ASYNC
#undef INTERNET_OPTION_CONNECT_TIMEOUT
#undef INTERNET_OPTION_CONNECT_RETRIES
#undef INTERNET_OPTION_SEND_TIMEOUT
#undef INTERNET_OPTION_RECEIVE_TIMEOUT
#undef INTERNET_OPTION_DATA_SEND_TIMEOUT
#undef INTERNET_OPTION_DATA_RECEIVE_TIMEOUT
#undef INTERNET_FLAG_RELOAD
#undef INTERNET_FLAG_SECURE
#undef INTERNET_FLAG_NO_CACHE_WRITE
#undef INTERNET_FLAG_NO_COOKIES
#undef INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP
#undef INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS
#undef INTERNET_FLAG_NO_AUTO_REDIRECT
#undef INTERNET_FLAG_NO_UI
#undef INTERNET_FLAG_PRAGMA_NOCACHE
#undef INTERNET_SERVICE_HTTP
#undef INTERNET_DEFAULT_HTTP_PORT
#undef INTERNET_DEFAULT_HTTPS_PORT
#undef HTTP_QUERY_CONTENT_LENGTH
#undef HTTP_QUERY_DATE
#undef HTTP_QUERY_STATUS_CODE
#undef HTTP_QUERY_RAW_HEADERS_CRLF
#undef HTTP_QUERY_FLAG_SYSTEMTIME
#undef HTTP_QUERY_FLAG_NUMBER
#undef INTERNET_STATUS_REQUEST_COMPLETE
#undef ERROR_INTERNET_TIMEOUT
#undef ERROR_INTERNET_INTERNAL_ERROR
#undef ERROR_INTERNET_INVALID_URL
#undef ERROR_INTERNET_UNRECOGNIZED_SCHEME
#undef ERROR_INTERNET_NAME_NOT_RESOLVED
#undef ERROR_INTERNET_INVALID_OPTION
#undef ERROR_INTERNET_BAD_OPTION_LENGTH
#undef ERROR_INTERNET_OPERATION_CANCELLED
#undef ERROR_INTERNET_INCORRECT_HANDLE_TYPE
#undef ERROR_INTERNET_INCORRECT_HANDLE_STATE
#undef ERROR_INTERNET_CANNOT_CONNECT
#undef ERROR_INTERNET_CONNECTION_ABORTED
#undef ERROR_INTERNET_CONNECTION_RESET
#undef ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR
#undef ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR
#undef ERROR_INTERNET_INVALID_CA
#undef ERROR_HTTP_HEADER_NOT_FOUND
#undef ERROR_HTTP_INVALID_SERVER_RESPONSE
#undef ERROR_HTTP_INVALID_HEADER
#undef ERROR_HTTP_REDIRECT_FAILED
#undef ERROR_INTERNET_SECURE_FAILURE

inline constexpr std::size_t MAX_PATH = 260;

namespace win32 {

#define VTAPA_WIN32_CONSTANT(type, name) inline constexpr type name = system_values::name##_value;
VTAPA_WIN32_CONSTANTS(VTAPA_WIN32_CONSTANT)
#undef VTAPA_WIN32_CONSTANT

// ioctlsocket's FIONBIO, by the name the library gives it on every system.
inline constexpr long FIONBIO_WINDOWS = static_cast<long>(FIONBIO);

// WinSock. connect and select take the socket address and the time-out as the library
// passes them.
using ::closesocket;
using ::fd_set;
using ::gethostbyname;
using ::hostent;
using ::htonl;
using ::htons;
using ::in_addr;
using ::inet_addr;
using ::inet_ntoa;
using ::ioctlsocket;
using ::recv;
using ::send;
using ::shutdown;
using ::sockaddr_in;
using ::socket;
using ::timeval;
using ::WSAGetLastError;
using ::WSASetLastError;

inline int connect(SOCKET s, const sockaddr_in* address, int address_len) {
    return ::connect(s, reinterpret_cast<const sockaddr*>(address), address_len);
}
inline int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  const timeval* timeout) {
    return ::select(nfds, readfds, writefds, exceptfds, const_cast<timeval*>(timeout));
}
// A descriptor set holding the one socket s.
inline void fd_set_one(fd_set& set, SOCKET s) {
    set.fd_count = 1;
    set.fd_array[0] = s;
}

// WinINet, ANSI versions.
using ::FILETIME;
using ::FileTimeToSystemTime;
using ::HttpOpenRequestA;
using ::HttpQueryInfoA;
using ::HttpSendRequestA;
using ::INTERNET_ASYNC_RESULT;
using ::INTERNET_STATUS_CALLBACK;
using ::InternetCloseHandle;
using ::InternetConnectA;
using ::InternetGetConnectedState;
using ::InternetOpenA;
using ::InternetOpenUrlA;
using ::InternetQueryDataAvailable;
using ::InternetReadFile;
using ::InternetSetOptionA;
using ::InternetSetStatusCallback;
using ::SYSTEMTIME;
using ::SystemTimeToFileTime;
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

}  // namespace win32

// CopyFileA writes the target through a temporary file in the target's folder and moves it
// over the target, as the library relies on (a reader never sees a half-copied file); the
// system's writes the target in place. The library's calls take this one.
BOOL vtapa_copy_file(LPCSTR existing, LPCSTR target, BOOL fail_if_exists);
#undef CopyFileA
#define CopyFileA vtapa_copy_file

// The module this code was loaded from: vtapa.dll (its handle recorded by DllMain), or the
// program it is linked into; empty when it cannot be found.
std::string own_module_file();
// Records the DLL's own handle; DllMain calls it when the process attaches.
void set_own_module(HMODULE module);

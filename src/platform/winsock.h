// SPDX-License-Identifier: Apache-2.0
// WinSock over POSIX sockets, in namespace win32 so the Windows names do not clash with the
// C library's: IPv4 TCP, non-blocking mode, select for one socket (poll underneath, so any
// descriptor number works). EWOULDBLOCK, EAGAIN and EINPROGRESS read as WSAEWOULDBLOCK; a
// send never raises SIGPIPE; name lookup is thread-safe (getaddrinfo, IPv4).
//
// AF_INET, SOCK_STREAM, IPPROTO_TCP and INADDR_NONE are the system's, with the values
// WinSock gives them; ioctlsocket takes FIONBIO in either system's value.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/types.h"

// With optimisation the C library turns these into macros, which would rename the
// declarations below; the functions it also exports are enough.
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

namespace win32 {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr long FIONBIO_WINDOWS = static_cast<long>(0x8004667Eu);

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};
// The 16-byte IPv4 socket address: family 2, port in network byte order, address, 8 zeros.
struct sockaddr_in {
    std::int16_t sin_family;
    std::uint16_t sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// A descriptor set of at most one socket.
struct fd_set {
    UINT fd_count;
    SOCKET fd_array[1];
};
inline void fd_set_one(fd_set& set, SOCKET s) {
    set.fd_count = 1;
    set.fd_array[0] = s;
}
struct timeval {
    long tv_sec;
    long tv_usec;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;  // entries of 4 bytes, network byte order, null-terminated list
};

SOCKET socket(int af, int type, int protocol);
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
int connect(SOCKET s, const sockaddr_in* address, int address_len);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// nfds is ignored. The number of sockets ready (the sets keep only those), 0 on time-out,
// SOCKET_ERROR on error. A null time-out waits without end.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
int WSAGetLastError();
void WSASetLastError(int error);

// The record is the calling thread's own, valid until its next call; null when the name
// does not resolve to an IPv4 address.
hostent* gethostbyname(const char* name);
// INADDR_NONE for a text that is not a dotted IPv4 address.
std::uint32_t inet_addr(const char* text);
// Dotted text in the calling thread's own buffer, valid until its next call.
char* inet_ntoa(in_addr address);
std::uint16_t htons(std::uint16_t host);
std::uint32_t htonl(std::uint32_t host);

}  // namespace win32

#endif  // _WIN32

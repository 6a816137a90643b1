// SPDX-License-Identifier: Apache-2.0
// WinSock's sockets over POSIX sockets. A SOCKET is the descriptor number; the error of the
// last failed call is kept per thread, as WSAGetLastError reports it on Windows. Names and
// addresses are in winsock_names.cpp.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace win32 {

namespace {

thread_local int t_last_error = 0;

int wsa_error_from_errno(int err) {
    switch (err) {
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EINTR:
            return WSAEINTR;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EALREADY:
            return WSAEALREADY;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        // A send after this side shut down, or after the peer went away.
        case EPIPE:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

int fail(int wsa_error) {
    t_last_error = wsa_error;
    return SOCKET_ERROR;
}
int fail_errno() {
    return fail(wsa_error_from_errno(errno));
}

// The descriptor of s, or -1 when s cannot be one.
int fd_of(SOCKET s) {
    return s <= SOCKET(INT_MAX) ? static_cast<int>(s) : -1;
}

bool is_socket(int fd) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket whose connect has completed has a peer; one whose connect failed has none.
// Unlike reading SO_ERROR, asking does not consume the pending error.
bool has_peer(int fd) {
    ::sockaddr_storage peer;
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &len) == 0;
}

// One send or receive of len bytes at buf on s, repeated when a signal interrupts it: the
// count moved, or SOCKET_ERROR with the error set.
template <class Transfer>
int transfer(SOCKET s, const void* buf, int len, Transfer&& call) {
    int fd = fd_of(s);
    if (fd < 0) return fail(WSAENOTSOCK);
    if (len < 0) return fail(WSAEINVAL);
    if (buf == nullptr && len > 0) return fail(WSAEFAULT);
    ssize_t n;
    do {
        n = call(fd, std::size_t(len));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno();
    return static_cast<int>(n);
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return INVALID_SOCKET;
    }
    // WinSock never hands out socket 0, and callers take 0 for "no socket".
    if (fd == 0) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        int err = errno;
        ::close(fd);
        if (moved < 0) {
            fail(wsa_error_from_errno(err));
            return INVALID_SOCKET;
        }
        fd = moved;
    }
    return SOCKET(fd);
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
    int fd = fd_of(s);
    if (fd < 0) return fail(WSAENOTSOCK);
    // The Windows value may arrive sign-extended from a 32-bit long.
    const bool windows_value = std::uint32_t(cmd) == std::uint32_t(FIONBIO_WINDOWS);
    if (cmd != long(FIONBIO) && !windows_value) return fail(WSAEINVAL);
    if (argp == nullptr) return fail(WSAEFAULT);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail_errno();
    flags = *argp != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(fd, F_SETFL, flags) < 0) return fail_errno();
    return 0;
}

int connect(SOCKET s, const sockaddr_in* address, int address_len) {
    int fd = fd_of(s);
    if (fd < 0) return fail(WSAENOTSOCK);
    if (address == nullptr || address_len < int(sizeof(sockaddr_in))) return fail(WSAEFAULT);
    if (address->sin_family != AF_INET) return fail(WSAEAFNOSUPPORT);
    ::sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = address->sin_port;
    native.sin_addr.s_addr = address->sin_addr.s_addr;
    if (::connect(fd, reinterpret_cast<const ::sockaddr*>(&native), sizeof native) != 0) {
        return fail_errno();
    }
    return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    return transfer(s, buf, len, [&](int fd, std::size_t n) {
        return ::send(fd, buf, n, flags | MSG_NOSIGNAL);
    });
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return transfer(s, buf, len, [&](int fd, std::size_t n) { return ::recv(fd, buf, n, flags); });
}

int shutdown(SOCKET s, int how) {
    int fd = fd_of(s);
    if (fd < 0) return fail(WSAENOTSOCK);
    int native;
    switch (how) {
        case SD_RECEIVE:
            native = SHUT_RD;
            break;
        case SD_SEND:
            native = SHUT_WR;
            break;
        case SD_BOTH:
            native = SHUT_RDWR;
            break;
        default:
            return fail(WSAEINVAL);
    }
    if (::shutdown(fd, native) != 0) return fail_errno();
    return 0;
}

int closesocket(SOCKET s) {
    int fd = fd_of(s);
    // Only sockets: a stale SOCKET value must not close whatever file now has its number.
    if (!is_socket(fd)) return fail(WSAENOTSOCK);
    if (::close(fd) != 0 && errno != EINTR) return fail_errno();
    return 0;
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    std::array<::pollfd, 3> fds{};
    int used[3] = {-1, -1, -1};  // the entry of fds that serves each set
    std::size_t nfds = 0;
    for (int i = 0; i < 3; ++i) {
        fd_set* set = sets[i];
        if (set == nullptr || set->fd_count == 0) continue;
        if (set->fd_count > 1) return fail(WSAEINVAL);
        int fd = fd_of(set->fd_array[0]);
        if (fd < 0) return fail(WSAENOTSOCK);
        std::size_t k = 0;
        while (k < nfds && fds[k].fd != fd) ++k;
        if (k == nfds) fds[nfds++].fd = fd;
        fds[k].events |= i == 0 ? POLLIN : i == 1 ? POLLOUT : POLLPRI;
        used[i] = int(k);
    }
    if (nfds == 0) return fail(WSAEINVAL);

    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline{};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
        deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                   std::chrono::microseconds(timeout->tv_usec);
    }
    for (;;) {
        int wait_ms = -1;
        if (timeout != nullptr) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), INT_MAX));
        }
        int r = ::poll(fds.data(), nfds, wait_ms);
        if (r >= 0) break;
        if (errno != EINTR) return fail_errno();
    }

    int ready = 0;
    for (int i = 0; i < 3; ++i) {
        if (used[i] < 0) continue;
        const ::pollfd& p = fds[std::size_t(used[i])];
        if (p.revents & POLLNVAL) return fail(WSAENOTSOCK);
        bool hit = false;
        switch (i) {
            case 0:  // data, an orderly close or a reset: recv then tells which
                hit = p.revents & (POLLIN | POLLHUP | POLLERR);
                break;
            case 1:  // only a socket that is (or got) connected can be written to
                hit = (p.revents & (POLLOUT | POLLERR | POLLHUP)) && has_peer(p.fd);
                break;
            case 2:  // out-of-band data, or a connect that failed
                hit =
                    (p.revents & POLLPRI) || ((p.revents & (POLLERR | POLLHUP)) && !has_peer(p.fd));
                break;
        }
        if (hit) {
            ++ready;
        } else {
            sets[i]->fd_count = 0;
        }
    }
    // Sets that took no part are emptied too, as WinSock leaves only ready sockets.
    for (int i = 0; i < 3; ++i) {
        if (used[i] < 0 && sets[i] != nullptr) sets[i]->fd_count = 0;
    }
    return ready;
}

int WSAGetLastError() {
    return t_last_error;
}
void WSASetLastError(int error) {
    t_last_error = error;
}

}  // namespace win32

// SPDX-License-Identifier: Apache-2.0
// The socket side of the frames of protocol/messages.h. The sockets are non-blocking; every
// wait is a select on the one socket.
#include "wapa/transport.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "platform/win32.h"

namespace vtapa {

namespace {

// The part of a buffer the socket calls can address with their int lengths.
int usable(std::span<const std::uint8_t> buffer) {
    return int(std::min<std::size_t>(buffer.size(), INT_MAX));
}

bool wait_readable(win32::SOCKET s, long seconds, long microseconds = 0) {
    win32::fd_set readable;
    win32::fd_set_one(readable, s);
    win32::timeval tv{seconds, microseconds};
    return win32::select(0, &readable, nullptr, nullptr, &tv) > 0 && readable.fd_count == 1;
}

// Waits for s to become readable, but not past deadline (GetTickCount64's milliseconds).
bool wait_readable_until(win32::SOCKET s, ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    const ULONGLONG left = deadline - now;
    return wait_readable(s, long(left / 1000), long(left % 1000 * 1000));
}

int receive_into(win32::SOCKET s, std::uint8_t* at, int len) {
    return win32::recv(s, reinterpret_cast<char*>(at), len, 0);
}

}  // namespace

int connect_with_timeout(win32::SOCKET s, const win32::sockaddr_in& address, long seconds,
                         long microseconds) {
    if (win32::connect(s, &address, int(sizeof address)) == 0) return 1;
    if (win32::WSAGetLastError() != win32::WSAEWOULDBLOCK) return 0;
    if (seconds == 0 && microseconds == 0) return 0;
    win32::fd_set writable;
    win32::fd_set_one(writable, s);
    win32::timeval tv{seconds, microseconds};
    // The write set reports only a connection that completed; a refused one is not written to.
    return win32::select(0, nullptr, &writable, nullptr, &tv) > 0 && writable.fd_count == 1 ? 1 : 0;
}

int send_frame(win32::SOCKET s, std::span<std::uint8_t> buffer, std::size_t body_length) {
    if (body_length > std::size_t(INT_MAX) - kFramePrefixSize) return 0;
    const std::size_t total = body_length + kFramePrefixSize;
    if (total > buffer.size()) return 0;
    if (!write_frame_prefix(buffer, body_length)) return 0;
    if (s == 0) return 0;
    std::size_t sent = 0;
    while (sent < total) {
        int n = win32::send(s, reinterpret_cast<const char*>(buffer.data() + sent),
                            int(total - sent), 0);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    return sent == total ? 1 : 0;
}

int receive_once(win32::SOCKET s, std::span<std::uint8_t> buffer, int wait_flag1, int wait_flag2) {
    const int capacity = usable(buffer);
    int n = receive_into(s, buffer.data(), capacity);
    if (n > 0) return n;
    if (n < 0 && win32::WSAGetLastError() == win32::WSAEWOULDBLOCK &&
        (wait_flag1 != 0 || wait_flag2 != 0) && wait_readable(s, kReceiveWaitSeconds)) {
        return receive_into(s, buffer.data(), capacity);
    }
    return n;
}

int receive_frame(win32::SOCKET s, std::span<std::uint8_t> buffer, int wait_flag1, int wait_flag2) {
    const int count = receive_once(s, buffer, wait_flag1, wait_flag2);
    if (count <= int(kFramePrefixSize)) return count;
    const std::optional<std::uint32_t> declared = frame_total(buffer.first(std::size_t(count)));
    if (!declared) return count;
    const std::uint32_t total = *declared;
    if (total == 0) return count;
    // A frame shorter than its own prefix, or longer than the caller can hold, is refused
    // rather than read past the buffer.
    if (total < kFramePrefixSize || total > std::uint32_t(usable(buffer))) return 0;
    if (std::uint32_t(count) > total) return count;

    // Each late piece is waited for, but the rest of the frame as a whole must come within
    // one wait of its first bytes: a peer that sends a byte every few seconds would
    // otherwise hold the call for as many waits as the frame has bytes.
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(kReceiveWaitSeconds) * 1000;
    std::uint32_t have = std::uint32_t(count);
    while (have < total) {
        const int missing = int(total - have);
        int n = receive_into(s, buffer.data() + have, missing);
        if (n < 0 && win32::WSAGetLastError() == win32::WSAEWOULDBLOCK) {
            if (!wait_readable_until(s, deadline)) break;
            n = receive_into(s, buffer.data() + have, missing);
        }
        if (n <= 0) break;
        have += std::uint32_t(n);
    }
    return have == total ? int(total - kFramePrefixSize) : 0;
}

}  // namespace vtapa

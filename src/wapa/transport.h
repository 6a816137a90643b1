// SPDX-License-Identifier: Apache-2.0
// The TCP transport of the site-authentication exchanges: the four socket operations an
// exchange uses on its non-blocking IPv4 socket, sending and receiving whole frames
// (protocol/messages.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/winsock.h"
#include "protocol/messages.h"

namespace vtapa {

// How long a receive waits for each late piece of a reply.
inline constexpr long kReceiveWaitSeconds = 10;

// Connects the non-blocking socket s, waiting at most seconds + microseconds for the
// connection to complete. 1 connected, 0 not (refused, timed out, or no time to wait).
int connect_with_timeout(win32::SOCKET s, const win32::sockaddr_in& address, long seconds,
                         long microseconds);

// The caller has put a body of body_length bytes at offset 8 of buffer; this writes the
// frame prefix into bytes 0 to 7 and sends all body_length + 8 bytes, without waiting on a
// full socket. 1 when all were sent; 0 otherwise, also when the frame does not fit buffer
// or s is 0.
int send_frame(win32::SOCKET s, std::span<std::uint8_t> buffer, std::size_t body_length);

// One read of up to buffer.size() bytes. When nothing is there yet and either wait flag is
// set, waits up to 10 seconds for data and reads again. The byte count, 0 on an orderly
// close, negative on error.
int receive_once(win32::SOCKET s, std::span<std::uint8_t> buffer, int wait_flag1, int wait_flag2);

// Receives one frame into buffer (prefix included, so the body starts at offset 8). The first
// read may wait up to 10 seconds; after it, each late piece is waited for, and the whole rest
// of the frame must arrive within 10 seconds of the first read. The result:
//   - the count of the first read unchanged when it is 8 or less or not a frame;
//   - a declared total length L of 0: the count of the first read;
//   - L from 1 to 7, or more than buffer.size(): 0, nothing more is read;
//   - exactly L bytes arrived: L - 8, the body length;
//   - fewer than L arrived before the peer closed, an error, or the 10 seconds ran out: 0;
//   - the first read alone brought more than L: its whole count, surplus kept.
int receive_frame(win32::SOCKET s, std::span<std::uint8_t> buffer, int wait_flag1, int wait_flag2);

// A socket that closes itself.
class UniqueSocket {
  public:
    UniqueSocket() = default;
    explicit UniqueSocket(win32::SOCKET s) : s_(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : s_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    win32::SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != win32::INVALID_SOCKET; }
    win32::SOCKET release() {
        win32::SOCKET s = s_;
        s_ = win32::INVALID_SOCKET;
        return s;
    }
    void reset(win32::SOCKET s = win32::INVALID_SOCKET) {
        if (s_ != win32::INVALID_SOCKET) win32::closesocket(s_);
        s_ = s;
    }

  private:
    win32::SOCKET s_ = win32::INVALID_SOCKET;
};

}  // namespace vtapa

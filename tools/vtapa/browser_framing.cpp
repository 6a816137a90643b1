// SPDX-License-Identifier: Apache-2.0
#include "browser_framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtapa::tool {
namespace {

// Turns a byte stream into length-prefixed messages and back. Reading takes the 4 length bytes,
// checks the announced size before allocating the body, and then reads exactly that many bytes.
// Both directions go on after interrupted and partial transfers, so callers see whole frames or a
// failure.
constexpr std::size_t kLengthSize = 4;

enum class Fill { kFull, kEndAtStart, kEndInside, kError };

// Reads exactly n bytes into out.
Fill read_exactly(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fill::kError;
        // Where the input ended matters: before the first byte it may be a normal close, but after
        // 2 of 4 length bytes it is a cut frame.
        if (r == 0) return got == 0 ? Fill::kEndAtStart : Fill::kEndInside;
        got += std::size_t(r);
    }
    return Fill::kFull;
}

}  // namespace

Frame read_frame(int fd) {
    Frame f;
    char length[kLengthSize];
    switch (read_exactly(fd, length, kLengthSize)) {
        case Fill::kFull:
            break;
        case Fill::kEndAtStart:
            f.status = FrameStatus::kEnd;
            return f;
        case Fill::kEndInside:
            f.status = FrameStatus::kTruncated;
            return f;
        case Fill::kError:
            f.status = FrameStatus::kReadError;
            return f;
    }
    std::memcpy(&f.length, length, kLengthSize);  // the machine's own byte order
    if (f.length > kMaxMessageSize) {
        f.status = FrameStatus::kTooLarge;
        return f;
    }
    f.body.resize(f.length);
    const Fill r = f.length == 0 ? Fill::kFull : read_exactly(fd, f.body.data(), f.length);
    // An input that ends right after the length comes back as kEndAtStart, yet the frame is
    // incomplete, so it is reported as truncated too. A partly read body is cleared.
    if (r == Fill::kFull) {
        f.status = FrameStatus::kMessage;
    } else {
        f.body.clear();
        f.status = r == Fill::kError ? FrameStatus::kReadError : FrameStatus::kTruncated;
    }
    return f;
}

bool write_frame(int fd, std::string_view body) {
    if (body.size() > kMaxMessageSize) return false;
    std::string frame(kLengthSize + body.size(), '\0');
    const std::uint32_t n = std::uint32_t(body.size());
    std::memcpy(frame.data(), &n, kLengthSize);
    std::memcpy(frame.data() + kLengthSize, body.data(), body.size());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t w = ::write(fd, frame.data() + sent, frame.size() - sent);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        sent += std::size_t(w);
    }
    return true;
}

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// The browsers' native-messaging framing on a pair of pipes:
//
//   offset 0  4 bytes   length n of the message, unsigned, in this machine's byte order
//   offset 4  n bytes   the message: UTF-8 JSON text
//
// A message is never held beyond kMaxMessageSize: a longer length is not read past, since the
// stream cannot be trusted after it, so a hostile length costs no memory and no time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vtapa::tool {

inline constexpr std::size_t kMaxMessageSize = 1 << 20;  // 1 MiB, either way

enum class FrameStatus {
    kMessage,    // body holds one message
    kEnd,        // the input ended where a message would begin
    kTooLarge,   // the length announces more than kMaxMessageSize; nothing more is read
    kTruncated,  // the input ended inside a length or a message
    kReadError,  // reading failed
};

struct Frame {
    FrameStatus status = FrameStatus::kEnd;
    std::string body;
    std::uint32_t length = 0;  // as the length field gave it
};

// Reads the next frame from fd, waiting as long as it takes.
Frame read_frame(int fd);

// Writes body as one frame, all of it; false when the other end is gone or body is longer
// than kMaxMessageSize.
bool write_frame(int fd, std::string_view body);

}  // namespace vtapa::tool

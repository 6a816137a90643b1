// SPDX-License-Identifier: Apache-2.0
// What a transfer makes of the bytes that arrive: the header block of each response (the
// last one is the answer, earlier ones were informational or redirects), the body length it
// announces, and the body through the ring to the reader.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/number_text.h"
#include "platform/time.h"
#include "platform/wininet_internal.h"

namespace win32::inet {
namespace {

// One response's header block; a larger one is refused as a broken answer.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

bool same_name(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The body length a header block (CR LF lines) announces: its Content-Length when that is one
// plain number and no transfer coding delimits the body instead; -1 otherwise.
std::int64_t announced_length(std::string_view block) {
    constexpr std::size_t kMaxDigits = 18;  // fits an int64_t
    std::int64_t length = -1;
    vtapa::Cursor lines(vtapa::as_bytes(block));
    lines.piece("\r\n");  // the status line
    while (const std::optional<std::string_view> line = lines.piece("\r\n")) {
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line->substr(0, colon);
        const std::string_view value = trimmed(line->substr(colon + 1));
        if (same_name(name, "transfer-encoding")) return -1;
        if (!same_name(name, "content-length")) continue;
        const auto number = value.size() > kMaxDigits
                                ? std::nullopt
                                : vtapa::read_number(value, vtapa::Digits::kDecimal);
        if (!number) return -1;
        const auto v = static_cast<std::int64_t>(*number);
        if (length != -1 && length != v) return -1;  // two lengths that disagree
        length = v;
    }
    return length;
}

}  // namespace

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t len = size * n;
    std::string_view line(data, len);
    // Header lines do not restart the receive time-out: it runs from the connection to the
    // final headers, so a server that sends a short line now and then cannot hold the
    // request for ever.
    self->received_ = true;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response: an informational one or a redirect went before.
        self->block_.clear();
        self->block_complete_ = false;
        self->block_location_ = false;
        auto blank = line.find(' ');
        self->block_status_ = 0;
        if (blank != std::string_view::npos)
            self->block_status_ = static_cast<int>(
                vtapa::read_number_prefix(line.substr(blank + 1, 3), vtapa::Digits::kDecimal)
                    .magnitude);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self->block_.size() + line.size() + 2 > kMaxHeaderBlock) {
        self->abort_error_ = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return 0;
    }
    self->block_.append(line);
    self->block_.append("\r\n");
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0)
        self->block_location_ = true;
    if (!line.empty()) return len;

    self->block_complete_ = true;
    int code = self->block_status_;
    if (code >= 100 && code < 200) return len;
    // A redirect libcurl follows is not the final response; one it does not follow turns
    // final when its body starts or the transfer ends.
    if (self->config_.follow_redirects && code >= 300 && code < 400 && self->block_location_)
        return len;
    self->last_activity_ms_ = std::int64_t(GetTickCount64());  // the body's time-out runs from here
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->headers_final_) {
            self->headers_final_ = true;
            self->raw_headers_ = self->block_;
            self->status_ = code;
            self->expect_body_of_final_block();
        }
    }
    self->complete_pending();
    return len;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t len = size * n;
    self->last_activity_ms_ = std::int64_t(GetTickCount64());
    self->received_ = true;
    std::size_t done = 0;
    {
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (!self->headers_final_) {
            self->headers_final_ = true;
            self->raw_headers_ = self->block_;
            self->status_ = self->block_status_;
            self->expect_body_of_final_block();
        }
    }
    while (done < len) {
        {
            std::unique_lock<std::mutex> lock(self->mutex_);
            self->room_.wait(
                lock, [self] { return self->stopping_ || self->ring_used_ < self->ring_.size(); });
            if (self->stopping_) return 0;
            auto& ring = self->ring_;
            std::size_t tail = (self->ring_head_ + self->ring_used_) % ring.size();
            std::size_t room = ring.size() - self->ring_used_;
            std::size_t k = std::min(room, len - done);
            std::size_t first = std::min(k, ring.size() - tail);
            std::memcpy(ring.data() + tail, data + done, first);
            std::memcpy(ring.data(), data + done + first, k - first);
            self->ring_used_ += k;
            done += k;
        }
        self->complete_pending();
    }
    // Waiting for the reader is not the server's silence.
    self->last_activity_ms_ = std::int64_t(GetTickCount64());
    // Bytes past the length in this same piece have reached the reader, so it sees a body
    // longer than announced; the transfer ends once the length is reached.
    self->body_received_ += static_cast<std::int64_t>(len);
    if (self->body_expected_ >= 0 && self->body_received_ >= self->body_expected_)
        self->body_complete_ = true;
    return len;
}

void Transfer::expect_body_of_final_block() {
    if (config_.verb == "HEAD" || block_status_ == 204 || block_status_ == 304)
        body_expected_ = 0;
    else
        body_expected_ = announced_length(block_);
    body_received_ = 0;
    body_complete_ = body_expected_ == 0;
}

}  // namespace win32::inet

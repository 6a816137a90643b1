// SPDX-License-Identifier: Apache-2.0
// The readers of the wire module on any bytes: none reads outside them, what they return
// lies inside them, and a request read back is what writing it again reads as.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtapa;
    std::vector<std::uint8_t> body(data, data + size);
    const auto inside = [&](std::span<const std::uint8_t> s) {
        return s.empty() || (s.data() >= body.data() && s.data() + s.size() <= body.data() + size);
    };
    (void)frame_total(body);
    (void)classify_first_reply(body);
    if (!inside(reply_body(body, int(size)))) __builtin_trap();
    if (auto k = read_session_key_message(body); k && (!inside(*k) || k->size() != 56))
        __builtin_trap();
    if (auto a = read_authentication_answer(body); a && !inside(a->encrypted_secret))
        __builtin_trap();
    std::string id;
    std::array<std::uint8_t, kSessionKeyLength> key;
    if (read_registration_issue(body, id, key) && id.size() > kClientIdLength) __builtin_trap();
    (void)read_registration_submission(body, id);
    (void)read_registration_result(body);
    const auto request = read_authentication_request(body);
    if (request.message) {
        ByteWriter w(size + 1);
        write_authentication_request(w, request.message->client_id, request.message->url);
        const auto again = read_authentication_request(w.written());
        if (!w.ok() || !again.message || again.message->client_id != request.message->client_id ||
            again.message->url != request.message->url)
            __builtin_trap();
    }
    return 0;
}

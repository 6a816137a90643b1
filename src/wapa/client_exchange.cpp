// SPDX-License-Identifier: Apache-2.0
#include "wapa/client_exchange.h"

#include <algorithm>

#include "base/wiped.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "platform/win32.h"
#include "protocol/messages.h"

namespace vtapa {
namespace {

// Half a second to connect.
constexpr long kConnectMicroseconds = 500000;
// The wait flags every receive of the exchanges passes.
constexpr int kReceiveWaitFlag = 10;
// What the drain after the last reply reads at most.
constexpr std::size_t kDrainSize = 1024;

// Carries one conversation with a server over a single non-blocking socket: each message is built
// in a wiped buffer behind kFramePrefixSize spare bytes, and each reply lands in received_. The
// views reply_ and opened_view_ point into the exchange's own buffers, so they last only until
// those are refilled. use_session_key must come before the two steps that use the session cipher.
// A failing step returns its own ExchangeStep, which the caller can pass to exchange_failure with
// a code.
int connect_to_site(const UniqueSocket& s, std::uint32_t address, std::uint16_t port) {
    // On this platform the address 0 reaches this machine itself, so a site whose address
    // was not found would be looked for here.
    if (!s || address == 0) return 0;
    win32::sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port arrives in host order and is swapped here, while the address is already in network
    // order and is stored as it is.
    to.sin_port = win32::htons(port);
    to.sin_addr.s_addr = address;
    return connect_with_timeout(s.get(), to, 0, kConnectMicroseconds);
}

// After the last reply: shuts the sending side, reads once more to take the server's close,
// and closes the socket.
void end_connection(UniqueSocket& s) {
    if (!s) return;
    // Shutting the sending side first tells the server that nothing more will come, so the read
    // below can meet its close; whatever it reads is ignored.
    win32::shutdown(s.get(), win32::SD_SEND);
    Wiped<std::uint8_t[kDrainSize]> drain;
    (void)receive_once(s.get(), drain.value, kReceiveWaitFlag, 0);
    s.reset();
}

}  // namespace

int exchange_failure(ExchangeStep step, std::uint32_t code) {
    if (step != ExchangeStep::kNoMemory) SetLastError(code);
    return -1;
}

ClientExchange::ClientExchange(std::size_t receive_size) : receive_size_(receive_size) {}

ExchangeStep ClientExchange::open() {
    // Set before the socket is created, so a failed open is not tried again: send_masked would
    // then find no socket and return kConnect.
    opened_socket_ = true;
    socket_ = UniqueSocket(win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket_) return ExchangeStep::kNoSocket;
    unsigned long on = 1;
    if (win32::ioctlsocket(socket_.get(), FIONBIO, &on) != 0) return ExchangeStep::kBlocking;
    return ExchangeStep::kOk;
}

ExchangeStep ClientExchange::send_masked(std::span<const std::uint8_t> body,
                                         const std::array<std::uint8_t, 16>& mask,
                                         std::uint32_t address, std::uint16_t port) {
    WipedBytes frame(kFramePrefixSize + body.size());
    if (!frame) return ExchangeStep::kNoMemory;
    const auto masked = frame.from(kFramePrefixSize);
    std::copy(body.begin(), body.end(), masked.begin());
    // Only the body's copy is masked; the caller's bytes and the prefix space stay untouched.
    message_mask(masked, mask);
    if (!opened_socket_) {
        const ExchangeStep opened = open();
        if (opened != ExchangeStep::kOk) return opened;
    }
    if (!connect_to_site(socket_, address, port)) return ExchangeStep::kConnect;
    if (!send_frame(socket_.get(), frame.span(), body.size())) return ExchangeStep::kSend;
    return ExchangeStep::kOk;
}

ExchangeStep ClientExchange::receive() {
    if (!received_) {
        received_ = WipedBytes(receive_size_);
        if (!received_) return ExchangeStep::kNoMemory;
    } else {
        // The buffer is reused, so wiping it keeps the tail of a longer earlier reply from lying
        // behind a shorter one.
        received_.wipe();
    }
    reply_ = {};
    const int n = receive_frame(socket_.get(), received_.span(), kReceiveWaitFlag, 0);
    if (n <= 0) return ExchangeStep::kNoReply;
    reply_ = reply_body(received_.span(), n);
    return ExchangeStep::kOk;
}

ExchangeStep ClientExchange::receive_reply() {
    return receive();
}

ExchangeStep ClientExchange::open_reply(const RsaKey& client_key) {
    opened_ = WipedBytes(receive_size_);
    opened_view_ = {};
    if (!opened_) return ExchangeStep::kNoMemory;
    // A length of 0 is a success with an empty view; only a negative result means a bad reply.
    const int n = rsa_open(reply_, opened_.span(), &client_key);
    if (n < 0) return ExchangeStep::kBadReply;
    opened_view_ = opened_.first(std::size_t(n));
    return ExchangeStep::kOk;
}

void ClientExchange::forget_opened() {
    opened_.wipe();
    opened_view_ = {};
}

bool ClientExchange::use_session_key(std::span<const std::uint8_t> session_key) {
    return keyed_blowfish(session_key, session_.value);
}

ExchangeStep ClientExchange::send_sealed(std::span<const std::uint8_t> plain,
                                         const RsaKey* server_key, std::size_t limit) {
    WipedBytes frame(kFramePrefixSize + limit);
    if (!frame) return ExchangeStep::kNoMemory;
    const int sealed = server_key ? rsa_seal(plain, frame.from(kFramePrefixSize), server_key) : -1;
    if (sealed < 1) return ExchangeStep::kSeal;
    // Only the sealed length is sent, which may be less than the limit the buffer was sized for.
    if (!send_frame(socket_.get(), frame.span(), std::size_t(sealed))) return ExchangeStep::kSend;
    return ExchangeStep::kOk;
}

ExchangeStep ClientExchange::send_under_session_key(std::span<const std::uint8_t> plain) {
    // The padded buffer is at most eight bytes longer than the plain text.
    WipedBytes frame(kFramePrefixSize + plain.size() + 8);
    if (!frame) return ExchangeStep::kNoMemory;
    std::size_t body = 0;
    // body becomes the encrypted length: 13 plain bytes need two 8-byte blocks, 16 bytes, which
    // fit the 21 reserved after the prefix.
    if (blowfish_encrypt_buffer(plain, frame.from(kFramePrefixSize), body, session_.value) != 1)
        return ExchangeStep::kSeal;
    if (!send_frame(socket_.get(), frame.span(), body)) return ExchangeStep::kSend;
    return ExchangeStep::kOk;
}

ExchangeStep ClientExchange::receive_under_session_key() {
    const ExchangeStep received = receive();
    if (received != ExchangeStep::kOk) return received;
    // The reply already lies in received_, so the socket can go before decryption; no further step
    // can send on this exchange.
    end_connection(socket_);
    plain_ = WipedBytes(receive_size_);
    // Zeroed before the memory check, so plain() is empty if the step stops there.
    plain_length_ = 0;
    if (!plain_) return ExchangeStep::kNoMemory;
    // The result is not passed on: kOk means only that a reply came, and the caller judges plain()
    // itself.
    blowfish_decrypt_buffer(reply_, plain_.span(), plain_length_, session_.value);
    return ExchangeStep::kOk;
}

}  // namespace vtapa

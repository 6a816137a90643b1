// SPDX-License-Identifier: Apache-2.0
// The client's side of one exchange with a site server, in the four steps authentication and
// registration share:
//   1. send_masked              message 1, masked, on a fresh connection
//   2. receive_reply, open_reply message 2: received, then opened with the client's key
//   3. send_sealed              message 3 sealed to the site server's key (authentication), or
//      send_under_session_key   message 3 under the session key (registration)
//   4. receive_under_session_key message 4: received, the connection ended, and decrypted
// Each step returns its outcome; the exchange maps none of them to an error code, which is the
// caller's business. The buffers of the steps are the exchange's own and are wiped when it
// goes; the socket closes with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/wiped.h"
#include "crypto/blowfish.h"
#include "crypto/rsa_key.h"
#include "wapa/transport.h"

namespace vtapa {

enum class ExchangeStep {
    kOk,
    kNoMemory,  // a buffer of the step could not be had
    kNoSocket,  // no socket could be created
    kBlocking,  // the socket could not be made non-blocking
    kConnect,   // no connection within half a second, or the address names no server
    kSeal,      // message 3 could not be sealed to the server's key or encrypted
    kSend,      // the frame did not go out whole
    kNoReply,   // no reply, or not a whole frame, within the waits
    kBadReply,  // the reply does not open with the client's key
};

// The result of a call whose exchange stopped at a step: -1, with code as the thread's last
// error unless the step lacked memory (which has no code of its own).
int exchange_failure(ExchangeStep step, std::uint32_t code);

class ClientExchange {
  public:
    // receive_size: the size of the buffers a reply is received, opened and decrypted in.
    explicit ClientExchange(std::size_t receive_size);
    ClientExchange(const ClientExchange&) = delete;
    ClientExchange& operator=(const ClientExchange&) = delete;

    // Creates the non-blocking socket: kNoSocket or kBlocking when that fails. Step 1 does it
    // when it has not been done.
    ExchangeStep open();

    // Step 1: frames body, masked with mask, connects to address (network byte order) and
    // port, and sends the frame.
    ExchangeStep send_masked(std::span<const std::uint8_t> body,
                             const std::array<std::uint8_t, 16>& mask, std::uint32_t address,
                             std::uint16_t port);

    // Step 2: receives the reply to message 1; reply() is its body until the next receive.
    ExchangeStep receive_reply();
    std::span<std::uint8_t> reply() const { return reply_; }
    // Opens reply() with the client's key; opened() holds the plain bytes until the exchange
    // goes or forget_opened() wipes them.
    ExchangeStep open_reply(const RsaKey& client_key);
    std::span<const std::uint8_t> opened() const { return opened_view_; }
    void forget_opened();

    // Keys the session cipher of steps 3 and 4; false when the key is refused.
    bool use_session_key(std::span<const std::uint8_t> session_key);

    // Step 3, sealed: plain sealed to server_key (none: kSeal), at most limit sealed bytes.
    ExchangeStep send_sealed(std::span<const std::uint8_t> plain, const RsaKey* server_key,
                             std::size_t limit);
    // Step 3 under the session key: plain encrypted with the session cipher.
    ExchangeStep send_under_session_key(std::span<const std::uint8_t> plain);

    // Step 4: receives the last reply, ends the connection (the sending side shut, the
    // server's close read) and decrypts the reply with the session cipher; plain() holds what
    // the decryption gave, nothing when the reply was no whole number of blocks.
    ExchangeStep receive_under_session_key();
    std::span<std::uint8_t> plain() { return plain_.first(plain_length_); }

    // Closes the connection without waiting for the server.
    void close() { socket_.reset(); }

  private:
    ExchangeStep receive();

    std::size_t receive_size_;
    UniqueSocket socket_;
    bool opened_socket_ = false;
    WipedBytes received_;
    std::span<std::uint8_t> reply_;
    WipedBytes opened_;
    std::span<const std::uint8_t> opened_view_;
    WipedBytes plain_;
    std::size_t plain_length_ = 0;
    Wiped<BlowfishState> session_;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A load generator's thread: many exchanges with the site server in flight at once on
// nonblocking sockets and one epoll set, each a new TCP connection from a loopback source
// address of its own slot, its messages framed as the site frames them. A thread per client
// with blocking sockets spends a thread switch (and, on a virtual machine, a wake-up between
// processors) on every reply; a busy driver finds the next reply waiting instead, so the
// clients need less processor time per exchange and the site less to wake them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtapa::bench {

using Bytes = std::vector<std::uint8_t>;

// What a client does next in one exchange.
struct ExchangeStep {
    enum class Kind { kSend, kSucceeded, kFailed };
    Kind kind = Kind::kFailed;
    Bytes message;  // kSend: the next message's body, unframed
};

// One exchange: called with no reply for its first message, then with each reply's body.
using Exchange = std::function<ExchangeStep(const Bytes* reply)>;

struct DriverLoad {
    std::string site;        // the site's address
    std::uint16_t port = 0;  // its service's port
    int in_flight = 1;       // exchanges at once
    int first_slot = 0;      // the slots' numbers: first_slot .. first_slot + in_flight - 1
    // The source address of slot's exchange number n.
    std::function<std::string(int slot, long n)> source;
    // A new exchange for slot.
    std::function<Exchange(int slot)> start;
};

// Runs load's exchanges until going turns false, counting each that ends in done or failed
// (a connection that cannot be made, is closed early or takes over 10 s counts as failed).
void drive_exchanges(const DriverLoad& load, const std::atomic<bool>& going,
                     std::atomic<long>& done, std::atomic<long>& failed);

}  // namespace vtapa::bench

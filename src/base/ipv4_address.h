// SPDX-License-Identifier: Apache-2.0
// IPv4 addresses as the site's configuration and log write them: dotted decimal text
// ("192.0.2.7") and the 32-bit number in host byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtapa {

// The address text names: exactly four decimal parts from 0 to 255, as inet_pton reads
// them; nullopt for anything else (a host name, a part too many, a NUL inside).
std::optional<std::uint32_t> read_ipv4_address(std::string_view text);

// "a.b.c.d" for an address in host byte order.
std::string ipv4_text(std::uint32_t address);

// "a.b.c.d:port".
std::string ipv4_endpoint_text(std::uint32_t address, std::uint16_t port);

}  // namespace vtapa

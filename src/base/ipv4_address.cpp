// SPDX-License-Identifier: Apache-2.0
#include "base/ipv4_address.h"

#include <arpa/inet.h>

namespace vtapa {

std::optional<std::uint32_t> read_ipv4_address(std::string_view text) {
    // The system reads up to a NUL; one inside the text would hide what follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t address) {
    const in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string ipv4_endpoint_text(std::uint32_t address, std::uint16_t port) {
    return ipv4_text(address) + ":" + std::to_string(port);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Names and addresses in WinSock: the host lookup (IPv4, thread-safe), the dotted forms of
// an address, and the byte order of the wire.
#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "platform/winsock.h"

namespace win32 {

namespace {

// The calling thread's host record and the storage it points into.
struct HostRecord {
    static constexpr std::size_t kMaxAddresses = 35;  // as many as WinSock reports
    std::string name;
    std::vector<std::array<char, 4>> addresses;
    std::vector<char*> address_list;
    char* aliases[1] = {nullptr};
    hostent entry{};
};
thread_local HostRecord t_host;

struct AddrinfoFree {
    void operator()(::addrinfo* ai) const { ::freeaddrinfo(ai); }
};

}  // namespace

hostent* gethostbyname(const char* name) {
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    ::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* raw = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &raw);
    std::unique_ptr<::addrinfo, AddrinfoFree> list(raw);
    if (rc != 0) {
        switch (rc) {
            case EAI_AGAIN:
                WSASetLastError(WSATRY_AGAIN);
                break;
            case EAI_FAIL:
                WSASetLastError(WSANO_RECOVERY);
                break;
#ifdef EAI_NODATA
            case EAI_NODATA:
                WSASetLastError(WSANO_DATA);
                break;
#endif
            case EAI_MEMORY:
                WSASetLastError(WSAENOBUFS);
                break;
            default:
                WSASetLastError(WSAHOST_NOT_FOUND);
                break;
        }
        return nullptr;
    }

    HostRecord& h = t_host;
    h.addresses.clear();
    for (const ::addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(::sockaddr_in)) continue;
        std::array<char, 4> a;
        std::memcpy(a.data(), &reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        bool seen = false;
        for (const auto& b : h.addresses) seen = seen || b == a;
        if (!seen) h.addresses.push_back(a);
        if (h.addresses.size() == HostRecord::kMaxAddresses) break;
    }
    if (h.addresses.empty()) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    h.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    h.address_list.clear();
    for (auto& a : h.addresses) h.address_list.push_back(a.data());
    h.address_list.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.address_list.data();
    return &h.entry;
}

// The classic dotted forms: a.b.c.d, a.b.c (c fills 16 bits), a.b (b fills 24 bits) and a
// (32 bits); each part decimal, octal with a leading 0, or hexadecimal with 0x. The text
// ends at its end or at a blank.
std::uint32_t inet_addr(const char* text) {
    if (text == nullptr) return INADDR_NONE;
    std::uint32_t parts[4];
    int count = 0;
    std::string_view rest(text);
    for (;;) {
        // A part that is not a number, or one whose digits do not fit its base (an 8 or 9
        // after a leading 0), leaves a character that is neither a dot nor the end.
        const vtapa::NumberPrefix n = vtapa::read_number_prefix(rest, vtapa::Digits::kCBase);
        if (n.length == 0 || n.overflow || n.magnitude > 0xFFFFFFFFu) return INADDR_NONE;
        parts[count++] = std::uint32_t(n.magnitude);
        rest.remove_prefix(n.length);
        if (rest.empty() || rest.front() != '.') break;
        if (count == 4) return INADDR_NONE;
        rest.remove_prefix(1);
    }
    if (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest.front())))
        return INADDR_NONE;

    std::uint32_t host;
    switch (count) {
        case 1:
            host = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
            host = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
            host = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                if (parts[i] > 0xFF) return INADDR_NONE;
            }
            host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
    return ::htonl(host);
}

char* inet_ntoa(in_addr address) {
    thread_local char text[16];
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::uint16_t htons(std::uint16_t host) {
    return ::htons(host);
}
std::uint32_t htonl(std::uint32_t host) {
    return ::htonl(host);
}

}  // namespace win32

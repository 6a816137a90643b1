// SPDX-License-Identifier: Apache-2.0
// The update server list "sudatcfg.ktd", read from the library's own folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtapa {

inline constexpr const char* kServerListFile = "sudatcfg.ktd";
inline constexpr const char* kDefaultPathPrefix = "/serverlist/";
inline constexpr std::size_t kMaxServerListSize = 511;
inline constexpr std::size_t kMaxHostLength = 127;
// A path prefix and the longest remote name ("sudatpuk.v02", "sudatp2gb.ktd": 13) fit into
// 511 characters.
inline constexpr std::size_t kMaxRemoteName = 13;
inline constexpr std::size_t kMaxPathPrefix = kMaxServerListSize - kMaxRemoteName;

struct UpdateServer {
    std::string host;
    std::string path_prefix;
    std::uint16_t port = 0;
};

// [0] the primary server, [1] the secondary.
struct ServerList {
    UpdateServer server[2];
};

// Reads library_folder() + "sudatcfg.ktd". 0 when both hosts were read, -1 otherwise (a
// missing, empty or 512-byte file, fewer than two lines, a line without a word, a host or
// prefix past its limit). A failed read may leave the list partly filled.
int read_server_list(ServerList* list);
// The same from the bytes of such a file, and from its unmasked text.
int parse_server_list(std::span<const std::uint8_t> file, ServerList* list);
int parse_server_list_text(std::string_view text, ServerList* list);

// The file bytes for a text: the text masked with the message mask.
std::vector<std::uint8_t> make_server_list(std::string_view text);

}  // namespace vtapa

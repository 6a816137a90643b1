// SPDX-License-Identifier: Apache-2.0
// File "sudatcfg.ktd": 1 to 511 bytes, the whole file XORed with the message mask (byte i
// with mask byte i mod 16). Unmasked it is text:
//
//   word word                      two leading words (runs without blank, tab, CR, LF), skipped
//   primary-host  ...              line 1: first word = primary server's host
//   secondary-host ...             line 2: first word = secondary server's host
//   /primary/prefix/ ...           line 3, optional: first word = primary's path prefix
//   /secondary/prefix/ ...         line 4, optional: first word = secondary's path prefix
//
// Lines are runs without CR and LF counted from the character after the second word, so text
// after the second word on its own line is line 1; empty lines do not count; words after the
// first of a line and lines after the fourth are ignored. Both servers use port 80 and the
// prefix "/serverlist/" unless a line names another.
#include "update/server_list.h"

#include <optional>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "crypto/message_mask.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

constexpr std::string_view kWordSeparators = " \t\r\n";
constexpr std::string_view kLineSeparators = "\r\n";

std::optional<std::string_view> first_word(std::string_view line) {
    return Cursor(as_bytes(line)).token(kWordSeparators);
}

}  // namespace

int parse_server_list(std::span<const std::uint8_t> file, ServerList* list) {
    if (file.empty() || file.size() > kMaxServerListSize) return -1;
    std::vector<std::uint8_t> plain(file.begin(), file.end());
    message_mask(plain, setting_message_mask());
    return parse_server_list_text(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), list);
}

int parse_server_list_text(std::string_view text, ServerList* list) {
    if (text.empty() || text.size() > kMaxServerListSize) return -1;
    // Text ends at a NUL, as in a C string.
    Cursor in(as_bytes(Cursor(as_bytes(text)).take_until(std::string_view("\0", 1))));

    if (!in.token(kWordSeparators) || !in.token(kWordSeparators)) return -1;
    std::optional<std::string_view> lines[4];
    std::size_t count = 0;
    while (count < 4 && (lines[count] = in.token(kLineSeparators))) ++count;
    if (count < 2) return -1;

    for (int i = 0; i < 2; ++i) {
        auto host = first_word(*lines[i]);
        if (!host || host->size() > kMaxHostLength) return -1;
        list->server[i].host.assign(*host);
    }
    for (int i = 0; i < 2; ++i) {
        list->server[i].path_prefix = kDefaultPathPrefix;
        list->server[i].port = 80;
    }
    for (std::size_t i = 2; i < count; ++i) {
        auto prefix = first_word(*lines[i]);
        if (!prefix) continue;
        if (prefix->size() > kMaxPathPrefix) return -1;
        list->server[i - 2].path_prefix.assign(*prefix);
    }
    return 0;
}

int read_server_list(ServerList* list) {
    // From the library's own folder, not from whatever folder the host was started in: a
    // planted file there would otherwise choose the update servers.
    auto bytes = read_regular_file(library_folder() + kServerListFile, kMaxServerListSize + 1,
                                   Links::kFollowed);
    if (!bytes) return -1;
    return parse_server_list(*bytes, list);
}

std::vector<std::uint8_t> make_server_list(std::string_view text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    message_mask(out, setting_message_mask());
    return out;
}

}  // namespace vtapa

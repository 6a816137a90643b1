// SPDX-License-Identifier: Apache-2.0
// The one record walk of the server directories and the P2G site list, over a decoded text
// (data_file.h). A record:
//
//   token 1   site identifier   at least 38 characters (below 1024)
//   token 2   server key text   the server's public key blob in Base64 (below 10000); in the
//                               P2G list a field that must be present and is not read
//   token 3   site information  intranet directories and the P2G list always; the public
//                               directory from the version record 0x01021001 on (below 4096)
//   token 4   range count r     1 to 4 characters, decimal, not 0
//   2r tokens address, mask     dotted IPv4 texts
//   token     name count m      1 to 4 characters, decimal
//   m tokens  names             host names (directories) or site URLs (the P2G list)
//
// A missing or short token 1 ends the records; any other malformed record ends a walk with
// no match. The lists differ in their layout and in the name test a caller gives: whether a
// listed name is the one looked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "directory/data_file.h"
#include "directory/server_directory.h"

namespace vtapa {

enum class RecordLayout {
    kDirectory,          // the public directory before the version with site information
    kDirectoryWithInfo,  // the public directory from that version on, the intranet ones
    kP2gSiteList,        // site information always; token 2 is not read
};

// Whether the tokens a lookup copies out must fit its callers' buffers.
enum class HeadBounds { kCallers, kNone };

struct RecordHead {
    DirectoryRecord tokens;
    long ranges = 0;
};

// Tokens 1 to 4 of the next record; false when they do not form a record head.
bool read_record_head(TokenReader& tokens, RecordLayout layout, HeadBounds bounds,
                      RecordHead& head);

// The address the ranges of a walk are tested with: host itself read as a dotted address in
// address mode, address_text (null reads as empty) by name.
std::uint32_t walk_target(const char* host, WalkMode mode, const char* address_text);

// The lookup walk. By address, a range that covers host read as a dotted address matches
// alone. By name, a record whose ranges cover address_text matches when one of its names
// passes lists; in a directory the first such record decides, while in the P2G list, where
// one host can carry several checked sites that differ by path, a covering record that lists
// no name leaves the question to later records. 1 with match filled, else 0.
template <class NameTest>
int record_walk(std::string_view text, RecordLayout layout, const char* host, WalkMode mode,
                const char* address_text, NameTest&& lists, DirectoryRecord& match) {
    if (!host) return 0;
    const std::uint32_t target = walk_target(host, mode, address_text);
    TokenReader tokens(text);
    for (;;) {
        RecordHead head;
        if (!read_record_head(tokens, layout, HeadBounds::kCallers, head)) return 0;
        const int covered =
            read_covering_range(tokens, head.ranges, target, mode != WalkMode::kAddress);
        if (covered < 0) return 0;
        if (covered && mode == WalkMode::kAddress) {
            match = head.tokens;
            return 1;
        }
        const ListedName listed = read_name_list(tokens, covered, lists);
        if (listed == ListedName::kFound) match = head.tokens;
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
        if (covered && layout != RecordLayout::kP2gSiteList) return 0;
    }
}

// The proxy walk: the first record with a name that passes lists gives the address of its
// first range. Ranges are not tested; in the P2G list a negative range count passes over
// the record's head alone.
template <class NameTest>
int record_proxy_walk(std::string_view text, RecordLayout layout, NameTest&& lists,
                      ProxyAddress& match) {
    TokenReader tokens(text);
    for (;;) {
        RecordHead head;
        if (!read_record_head(tokens, layout, HeadBounds::kNone, head)) return 0;
        if (layout == RecordLayout::kP2gSiteList && head.ranges < 0) continue;
        const ListedName listed = read_proxy_names(tokens, head.ranges, lists, match);
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
    }
}

}  // namespace vtapa

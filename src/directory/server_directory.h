// SPDX-License-Identifier: Apache-2.0
// The server directories: the public one "sudatpuk.ktd" and the intranet one named after
// the intranet key. They tell whether a site takes part and which key its server holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vtapa {

// Sizes of the callers' buffers for the tokens of a record (with their NUL). A record
// whose token does not fit is malformed and ends the lookup.
inline constexpr std::size_t kKeyTextSize = 10000;
inline constexpr std::size_t kSiteIdSize = 1024;
inline constexpr std::size_t kSiteInfoSize = 4096;
inline constexpr std::size_t kAddressTextSize = 32;

// From this version record on, public directory records carry the site information token.
inline constexpr std::uint32_t kVersionWithSiteInfo = 0x01021001;

// How a walk reads the host it looks for.
enum class WalkMode {
    kName,     // a name: the first record whose ranges cover its resolved address decides, by
               // the names it lists
    kAddress,  // a dotted address: a record one of whose ranges covers it matches alone
};

// The tokens of a matched record, pointing into the decoded text.
struct DirectoryRecord {
    std::string_view site_id;    // token 1
    std::string_view key_text;   // token 2
    std::string_view site_info;  // token 3, empty when the layout has none
};

// The first range of a record found by name.
struct ProxyAddress {
    std::uint32_t address = 0;      // network byte order
    std::string_view address_text;  // its dotted text as the record gives it
};

// The record walk of the public and the intranet lookups over a decoded text, host read as
// mode says; by name the record's names are compared with host exactly, and the address
// its ranges are tested with is address_text. 1 with match filled, else 0.
int directory_walk(std::string_view text, bool with_site_info, const char* host, WalkMode mode,
                   const char* address_text, DirectoryRecord& match);

// The record walk of the proxy lookup: the first record that lists host by name gives the
// address of its first range. Ranges are not tested.
int directory_proxy_walk(std::string_view text, bool with_site_info, const char* host,
                         ProxyAddress& match);

// The version record "kt.ini" of the data folder: its first 4 bytes, little-endian; 0 when
// it is missing or shorter.
std::uint32_t read_directory_version();

// Lookups in the public directory and in the intranet directory. key_text (10000 bytes),
// site_id (1024) and site_info (4096) may be null; on a match they receive tokens 2, 1 and
// 3 (or the empty string), otherwise they are untouched. address_text: the dotted address
// the name service or the proxy lookup gave for host, or empty (null reads as empty).
// 1 on a match, else 0.
int public_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                            char* site_info, const char* address_text);
int intranet_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                              char* site_info, const char* address_text);

// The intranet lookup in the directory that a given intranet key names.
int intranet_directory_lookup_for_key(const std::uint8_t key[4], const char* host, WalkMode mode,
                                      char* key_text, char* site_id, char* site_info,
                                      const char* address_text);

// The address of a listed host when a proxy is in use, from the public directory by name
// alone: address (network byte order) and, when text is not null, its dotted text in text
// (size bytes, 32 from the callers). 1 on a match, else 0.
int directory_proxy_lookup(const char* host, std::uint32_t* address, char* text, std::size_t size);

}  // namespace vtapa

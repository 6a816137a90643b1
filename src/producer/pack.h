// SPDX-License-Identifier: Apache-2.0
// The data-file producer: the files the operator of the service hands to the update
// servers and to intranet installations, made with the deployment's own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/intranet_key.h"
#include "protocol/shared_keys.h"

namespace vtapa::site {

enum class RecordKind {
    kDirectory,  // "sudatpuk.ktd": with or without the site information token
    kIntranet,   // "<key>.ktd": always with it, always encrypted
    kP2gList,    // "sudatp2g.ktd": site URLs in place of host names
};

enum class PackForm { kMasked, kEncrypted };

// What went wrong, for the operator.
struct PackError {
    std::string message;
};

// Checks records (one per line; empty lines and lines starting with "#" are skipped)
// against the layout of kind and encodes them in form with the given keys. Every record
// must read back: counts that match their tokens, dotted addresses and masks, tokens that
// fit the library's buffers, a server key (directories) that is Base64 of a public key
// blob, and a whole file under 1 MiB.
std::optional<std::vector<std::uint8_t>> pack_records(RecordKind kind, std::string_view records,
                                                      PackForm form, const MessageMask& mask,
                                                      const DataFileKey& key, PackError& error);

// "intrakey.ktd" naming the intranet directory of key.
std::optional<std::vector<std::uint8_t>> pack_intranet_key(const IntranetKey& key,
                                                           std::string_view key_text,
                                                           PackError& error);

// The update server list "sudatcfg.ktd" (read back by the update's own parse_server_list).
std::optional<std::vector<std::uint8_t>> pack_server_config(
    std::string_view host1, std::string_view host2, std::optional<std::string_view> prefix1,
    std::optional<std::string_view> prefix2, const MessageMask& mask, PackError& error);

// A version record: the 4 bytes of version, little-endian.
std::vector<std::uint8_t> pack_version(std::uint32_t version);

// "sudatprk.ktd": 256 to 8191 random bytes, from which client and server derive the reply
// key. Empty when no random bytes could be had.
std::vector<std::uint8_t> pack_reply_key_file();

}  // namespace vtapa::site

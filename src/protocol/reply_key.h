// SPDX-License-Identifier: Apache-2.0
// The reply key: 56 bytes that a client and its site both derive from their copies of the
// data file "sudatprk.ktd". The site encrypts the secret it hands back under this key, and
// the client encrypts the secret it hands over at registration under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/file_layer.h"
#include "base/wiped.h"

namespace vtapa {

inline constexpr const char* kReplyKeyFileName = "sudatprk.ktd";
inline constexpr std::size_t kReplyKeySize = 56;
// Files of fewer bytes than the smallest, or of the limit and more, give the zero key.
inline constexpr std::size_t kReplyKeyFileSmallest = 256;
inline constexpr std::size_t kReplyKeyFileLimit = 8192;

// A secret: wiped when it goes.
using ReplyKey = WipedArray<kReplyKeySize>;

// The key from the file's bytes. For 256 to 8191 bytes: MD5 of the first 64 bytes, MD5 of
// the first 256, MD5 of the whole file, then its last 8 bytes. 56 zero bytes otherwise.
ReplyKey reply_key(std::span<const std::uint8_t> file);

// The key from the file at path; nullopt when the file does not open. (A client reads a
// missing file as the zero key; a site that names a file it cannot read is misconfigured.)
// A site's operator may name a link; the client's own copy in the data folder is no link.
std::optional<ReplyKey> reply_key_from_file(const std::string& path,
                                            Links links = Links::kFollowed);

// The client's key from "sudatprk.ktd" in data_folder (which ends with a separator): the
// zero key when the file is missing.
ReplyKey client_reply_key(const std::string& data_folder);

}  // namespace vtapa

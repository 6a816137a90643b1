// The reply key the site shares with its clients: both derive it from their copy of the data
// file "sudatprk.ktd", and the site encrypts the secret it hands back under it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vtapa {

using SiteReplyKey = std::array<std::uint8_t, 56>;

// The key from the file's bytes: for 256 to 8191 bytes, MD5 of the first 64 bytes, MD5 of
// the first 256, MD5 of the whole, then the last 8 bytes; 56 zero bytes for any other size.
SiteReplyKey site_reply_key_from_bytes(std::span<const std::uint8_t> file);

// The key from the file at path; nullopt when it cannot be read (the clients would then use
// the zero key, but a site that names a file it cannot read is misconfigured).
std::optional<SiteReplyKey> site_reply_key_from_file(const std::string& path);

}  // namespace vtapa

/*
 * Derives a 56-byte key from a file's contents: three 16-byte MD5 digests fill bytes 0 to 47 and
 * the file's last 8 bytes fill 48 to 55. The path variant reads the file, passes the bytes on and
 * wipes them.
 */
#include "site/site_reply_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/md5.h"
#include "platform/file_io.h"

namespace vtapa {

namespace {
constexpr std::size_t kSmallest = 256;
constexpr std::size_t kLargest = 8191;
}  // namespace

SiteReplyKey site_reply_key_from_bytes(std::span<const std::uint8_t> file) {
    SiteReplyKey key{};
    // key is still all zero here. The lower bound also keeps first(256) below within the file.
    if (file.size() < kSmallest || file.size() > kLargest) return key;
    const Md5Digest first64 = md5_bytes(file.first(64));
    const Md5Digest first256 = md5_bytes(file.first(256));
    // For a file of exactly 256 bytes this digest equals the one before it.
    const Md5Digest whole = md5_bytes(file);
    std::copy(first64.begin(), first64.end(), key.begin());
    std::copy(first256.begin(), first256.end(), key.begin() + 16);
    std::copy(whole.begin(), whole.end(), key.begin() + 32);
    std::copy(file.end() - 8, file.end(), key.begin() + 48);
    return key;
}

std::optional<SiteReplyKey> site_reply_key_from_file(const std::string& path) {
    // One byte past the largest size is enough to tell that a file is too long.
    auto bytes = read_file(path, kLargest + 1);
    if (!bytes) return std::nullopt;
    SiteReplyKey key = site_reply_key_from_bytes(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

}  // namespace vtapa

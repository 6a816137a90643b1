// SPDX-License-Identifier: Apache-2.0
#include "protocol/reply_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/file_layer.h"
#include "crypto/md5.h"

namespace vtapa {

ReplyKey reply_key(std::span<const std::uint8_t> file) {
    ReplyKey key{};
    if (file.size() < kReplyKeyFileSmallest || file.size() >= kReplyKeyFileLimit) return key;
    Md5Digest digest = md5_bytes(file.first(64));
    std::copy(digest.begin(), digest.end(), key.begin());
    digest = md5_bytes(file.first(kReplyKeyFileSmallest));
    std::copy(digest.begin(), digest.end(), key.begin() + 16);
    digest = md5_bytes(file);
    std::copy(digest.begin(), digest.end(), key.begin() + 32);
    std::copy(file.end() - 8, file.end(), key.begin() + 48);
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

std::optional<ReplyKey> reply_key_from_file(const std::string& path, Links links) {
    // Reading up to the limit is enough to tell a file that is too long: it fills the read.
    auto bytes = read_regular_file(path, kReplyKeyFileLimit, links);
    if (!bytes) return std::nullopt;
    const ReplyKey key = reply_key(*bytes);
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

ReplyKey client_reply_key(const std::string& data_folder) {
    return reply_key_from_file(data_folder + kReplyKeyFileName, Links::kRefused)
        .value_or(ReplyKey{});
}

}  // namespace vtapa

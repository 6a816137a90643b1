// SPDX-License-Identifier: Apache-2.0
#include "protocol/reply_key.h"

#include <algorithm>

#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/md5.h"

namespace vtapa {

// Turns file bytes into the key, filled left to right: digests at offsets 0, 16 and 32, then the
// file's tail at 48, so 3 x 16 + 8 = 56. The path and folder variants load the bytes and end in
// this same derivation. A size outside the range returns before any hashing.
ReplyKey reply_key(std::span<const std::uint8_t> file) {
    ReplyKey key{};
    if (file.size() < kReplyKeyFileSmallest || file.size() >= kReplyKeyFileLimit) return key;
    Wiped<Md5Digest> digest;
    digest.value = md5_bytes(file.first(64));
    std::copy(digest.value.begin(), digest.value.end(), key.begin());
    digest.value = md5_bytes(file.first(kReplyKeyFileSmallest));
    std::copy(digest.value.begin(), digest.value.end(), key.begin() + 16);
    digest.value = md5_bytes(file);
    std::copy(digest.value.begin(), digest.value.end(), key.begin() + 32);
    std::copy(file.end() - 8, file.end(), key.begin() + 48);
    return key;
}

std::optional<ReplyKey> reply_key_from_file(const std::string& path, Links links) {
    // Reading up to the limit is enough to tell a file that is too long: it fills the read.
    auto read = read_regular_file(path, kReplyKeyFileLimit, links);
    // Only a failed read gives nullopt; a file of the wrong length still yields a key, the zero
    // one.
    if (!read) return std::nullopt;
    const WipedBytes bytes(std::move(*read));
    return reply_key(bytes.span());
}

ReplyKey client_reply_key(const std::string& data_folder) {
    return reply_key_from_file(data_folder + kReplyKeyFileName, Links::kRefused)
        .value_or(ReplyKey{});
}

}  // namespace vtapa

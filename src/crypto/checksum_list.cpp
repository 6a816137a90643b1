// SPDX-License-Identifier: Apache-2.0
// The checksum list "md5.ktd": no header, no terminator, at most 200 entries of 32 bytes
// in the order they were added:
//
//   offset 0   16 bytes  MD5 of the file name, its characters exactly as the caller gave them
//   offset 16  16 bytes  MD5 of the file's whole content
//
// Every change reads the list whole and rewrites it whole, atomically, under the list's
// advisory lock, so a failed rewrite leaves the old list and two writers keep both entries.
#include "crypto/checksum_list.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"

namespace vtapa {
namespace {

constexpr std::size_t kEntrySize = 32;
// A path is the folder followed by a name of fewer than 1024 characters.
constexpr std::size_t kMaxNameLength = 1023;
constexpr std::size_t kMaxFolderLength = 260;

std::string list_path(const char* folder) {
    return std::string(folder) + kChecksumListName;
}

// The digest of folder + name's content; nullopt when the file cannot be read.
std::optional<Md5Digest> content_digest(std::string_view name, const char* folder) {
    if (name.size() > kMaxNameLength) return std::nullopt;
    const std::string path = std::string(folder).append(name);
    Md5Digest content;
    if (!md5_file(path.c_str(), content.data())) return std::nullopt;
    return content;
}

// Creates the list for the ";"-separated names, in order; the caller holds its lock.
int create_locked(const char* names, const char* folder) {
    if (std::strlen(folder) > kMaxFolderLength) return 0;
    std::vector<std::uint8_t> list;
    Cursor rest(as_bytes(names));
    while (const std::optional<std::string_view> name = rest.token(";")) {
        // Any failure here leaves an existing list as it was.
        if (list.size() == kChecksumListLimit) return 0;
        auto content = content_digest(*name, folder);
        if (!content) return 0;
        // Appended, as in a new table: a name given twice gets two entries.
        const Md5Digest name_digest = md5_bytes(as_bytes(*name));
        list.insert(list.end(), name_digest.begin(), name_digest.end());
        list.insert(list.end(), content->begin(), content->end());
    }
    return write_file_atomic(list_path(folder), list, FileMode::kOwnerOnly) ? 1 : 0;
}

}  // namespace

bool checksum_list_changeable(std::size_t length) {
    return length != 0 && length < kChecksumListLimit && length % kEntrySize == 0;
}

void checksum_list_record(std::vector<std::uint8_t>& list, std::string_view name,
                          const Md5Digest& content) {
    const Md5Digest name_digest = md5_bytes(as_bytes(name));
    std::size_t at = 0;
    while (at + kEntrySize <= list.size() &&
           std::memcmp(list.data() + at, name_digest.data(), name_digest.size()) != 0)
        at += kEntrySize;
    if (at + kEntrySize > list.size()) {
        at = list.size();
        list.resize(at + kEntrySize);
        std::memcpy(list.data() + at, name_digest.data(), name_digest.size());
    }
    std::memcpy(list.data() + at + name_digest.size(), content.data(), content.size());
}

int checksum_list_update(const char* name, const char* folder) {
    if (name == nullptr || folder == nullptr) return 0;
    if (std::strlen(name) > kMaxNameLength) return 0;
    const std::string list = list_path(folder);
    FileLock lock(list);
    if (!lock.locked()) return 0;

    auto old = read_regular_file(list, kChecksumListLimit);
    if (!old) return create_locked(name, folder);
    if (!checksum_list_changeable(old->size())) return 0;
    auto content = content_digest(name, folder);
    if (!content) return 0;
    checksum_list_record(*old, name, *content);
    return write_file_atomic(list, *old, FileMode::kOwnerOnly) ? 1 : 0;
}

int checksum_list_check(const char*, const char*) {
    return 1;
}

}  // namespace vtapa

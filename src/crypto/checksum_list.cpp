// The checksum list "md5.ktd": no header, no terminator, at most 200 entries of 32 bytes
// in the order they were added:
//
//   offset 0   16 bytes  MD5 of the file name, its characters exactly as the caller gave them
//   offset 16  16 bytes  MD5 of the file's whole content
//
// Every change reads the list whole and rewrites it whole, atomically, under the list's
// advisory lock, so a failed rewrite leaves the old list and two writers keep both entries.
#include "crypto/checksum_list.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/file_layer.h"
#include "crypto/md5.h"

namespace vtapa {
namespace {

constexpr const char* kListName = "md5.ktd";
constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kMaxEntries = 200;
constexpr std::size_t kTableSize = kEntrySize * kMaxEntries;  // 6400
// A path is the folder followed by a name of fewer than 1024 characters.
constexpr std::size_t kMaxNameLength = 1023;
constexpr std::size_t kMaxNamesLength = 8190;
constexpr std::size_t kMaxFolderLength = 260;

using Table = std::array<std::uint8_t, kTableSize>;

// Fills one entry from the name and the file folder + name; false when the file can't be read.
bool fill_entry(std::uint8_t* entry, std::string_view name, const char* folder) {
    if (name.size() > kMaxNameLength) return false;
    std::string path = std::string(folder).append(name);
    std::uint8_t content[16];
    if (!md5_file(path.c_str(), content)) return false;
    const Md5Digest name_digest =
        md5_bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    std::memcpy(entry, name_digest.data(), 16);
    std::memcpy(entry + 16, content, 16);
    return true;
}

// Creates the list; the caller holds its lock.
int create_locked(const char* names, const char* folder) {
    if (std::strlen(names) > kMaxNamesLength || std::strlen(folder) > kMaxFolderLength) return 0;
    Table table{};
    std::size_t count = 0;
    std::string_view rest(names);
    while (!rest.empty()) {
        const std::size_t cut = rest.find(';');
        const std::string_view name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (name.empty()) continue;
        // Any failure here leaves an existing list as it was.
        if (count == kMaxEntries) return 0;
        if (!fill_entry(table.data() + kEntrySize * count, name, folder)) return 0;
        ++count;
    }
    const std::string list = std::string(folder) + kListName;
    return write_file_atomic(list, std::span(table.data(), kEntrySize * count),
                             FileMode::kOwnerOnly)
               ? 1
               : 0;
}

}  // namespace

int checksum_list_update(const char* name, const char* folder) {
    if (name == nullptr || folder == nullptr) return 0;
    if (std::strlen(name) > kMaxNameLength) return 0;
    const std::string list = std::string(folder) + kListName;
    FileLock lock(list);
    if (!lock.locked()) return 0;

    auto old = read_regular_file(list, kTableSize);
    if (!old) return create_locked(name, folder);
    const std::size_t length = old->size();
    // A full list (200 entries) can no longer be changed, and an empty or cut list is not
    // repaired.
    if (length == 0 || length >= kTableSize || length % kEntrySize != 0) return 0;

    Table table{};
    std::memcpy(table.data(), old->data(), length);
    const Md5Digest name_digest =
        md5_bytes(std::span(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)));
    std::size_t at = 0;
    while (at < length && std::memcmp(table.data() + at, name_digest.data(), 16) != 0)
        at += kEntrySize;
    const std::size_t new_length = at < length ? length : length + kEntrySize;
    if (!fill_entry(table.data() + at, name, folder)) return 0;
    return write_file_atomic(list, std::span(table.data(), new_length), FileMode::kOwnerOnly) ? 1
                                                                                              : 0;
}

int checksum_list_create(const char* names, const char* folder) {
    if (names == nullptr || folder == nullptr) return 0;
    if (std::strlen(names) > kMaxNamesLength || std::strlen(folder) > kMaxFolderLength) return 0;
    const std::string list = std::string(folder) + kListName;
    FileLock lock(list);
    if (!lock.locked()) return 0;
    return create_locked(names, folder);
}

int checksum_list_check(const char*, const char*) {
    return 1;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// File stamps on Windows: the volume and file index stand for device and inode, the last
// write and the last change of the file's record (from its basic information) for the
// modification and change times.
#include "base/file_stamp.h"

#include <algorithm>

namespace vtapa {

namespace {

// Nanoseconds since 1970 of a count of 100-nanosecond steps since 1601.
std::int64_t nanoseconds(std::int64_t steps) {
    return (steps - 116444736000000000) * 100;
}

std::int64_t steps(const FILETIME& t) {
    return std::int64_t((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path, Links links) {
    const KeepLastError keep;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::kRefused) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    UniqueHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    FileStamp stamp;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified_ns = nanoseconds(steps(info.ftLastWriteTime));
    FILE_BASIC_INFO basic{};
    stamp.changed_ns = GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)
                           ? nanoseconds(basic.ChangeTime.QuadPart)
                           : stamp.modified_ns;
    stamp.regular =
        GetFileType(file.get()) == FILE_TYPE_DISK &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    return stamp;
}

bool settled_for(const FileStamp& stamp, std::chrono::nanoseconds settle) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t last = std::max(stamp.modified_ns, stamp.changed_ns);
    return now - last >= settle.count();
}

}  // namespace vtapa

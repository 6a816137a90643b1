// SPDX-License-Identifier: Apache-2.0
#include "base/file_stamp.h"

#include <sys/stat.h>

#include <algorithm>

namespace vtapa {

namespace {

// Turns one stat or lstat call into a FileStamp and judges from the stamp's two times whether the
// file has been quiet long enough. Both times become nanosecond counts since 1970, so they can be
// compared with system_clock.
std::int64_t nanoseconds(const timespec& t) {
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path, Links links) {
    struct stat st {};
    const int found =
        links == Links::kFollowed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (found != 0) return std::nullopt;
    return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                     nanoseconds(st.st_mtim),  nanoseconds(st.st_ctim),  S_ISREG(st.st_mode)};
}

bool settled_for(const FileStamp& stamp, std::chrono::nanoseconds settle) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The later time decides: modified 10 s ago but changed 1 s ago is not settled for 2 s.
    const std::int64_t last = std::max(stamp.modified_ns, stamp.changed_ns);
    return now - last >= settle.count();
}

}  // namespace vtapa

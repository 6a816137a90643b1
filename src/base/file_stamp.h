// SPDX-License-Identifier: Apache-2.0
// What tells one version of a file from another, for caches that keep what they decoded from
// a file while it stays the same: a file replaced in place, resized, rewritten or touched
// gets a new stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/file_layer.h"

namespace vtapa {

struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // since 1970-01-01 UTC
    std::int64_t changed_ns = 0;   // the inode's last change
    bool regular = false;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path; nullopt when nothing can be found there. With links refused, a
// link is stamped itself (and is not regular).
std::optional<FileStamp> file_stamp(const std::string& path, Links links = Links::kFollowed);

// True when the file's last change lies at least settle in the past by the calendar clock; a
// change dated in the future is never settled.
bool settled_for(const FileStamp& stamp, std::chrono::nanoseconds settle);

}  // namespace vtapa

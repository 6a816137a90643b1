// SPDX-License-Identifier: Apache-2.0
// The one way files are read and written: every file of the data folder, the hive, key
// files, staged downloads and published files go through here.
//
// Reading takes regular files only, and never more than the caller's bound: a FIFO, a device
// or a folder in place of a file is refused at once instead of blocking or streaming without
// end. Writing replaces a file whole: a temporary file in the same folder, flushed to disk and
// renamed over the target, then the folder flushed, so a crash or a full disk leaves the old
// file or the new one, never a cut one. The caller names who may read what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "base/unique_handle.h"
#else
#include "base/unique_fd.h"
#endif

namespace vtapa {

// Each read and each copy moves at most this much at a time.
inline constexpr std::size_t kFilePiece = 64 * 1024;

// What an open file is held by: a descriptor, or on Windows a handle.
#ifdef _WIN32
using FileHandle = UniqueHandle;
#else
using FileHandle = UniqueFd;
#endif

// Whether the last element of a path may be a symbolic link. The files the library keeps for
// itself (data folder, hive) are opened without following one; files an operator names, or
// that packaging may link into place, follow it.
enum class Links { kRefused, kFollowed };

// Who may read a file once it is written. Every file of the data folder, every key and every
// secret is the user's alone; files that a web server publishes are readable by everyone; a
// server's log holds no secret but is the site's own, read by its group of administrators.
enum class FileMode : unsigned { kOwnerOnly = 0600, kPublished = 0644, kGroupReadable = 0640 };

// Why a file is read: only to read it, or to rewrite it afterwards, which a file the user may
// not write refuses already when it is opened (as a C open for update does).
enum class ReadFor { kReading, kRewrite };

// A regular file open for reading.
class RegularFile {
  public:
    // Opens path for reading when it names a regular file. nullopt with errno set otherwise:
    // ENOENT when nothing is there, ELOOP for a refused link, EINVAL for anything that is not
    // a regular file (a FIFO is opened without waiting for a writer, then refused).
    static std::optional<RegularFile> open(const std::string& path, Links links = Links::kRefused,
                                           ReadFor purpose = ReadFor::kReading);

    // Fills out from the current position; fewer bytes only at the end of the file. nullopt
    // when the read fails.
    std::optional<std::size_t> read(std::span<std::uint8_t> out);
    // Fills area with the whole file: the byte count, or nullopt when the file does not fit
    // (or a read fails).
    std::optional<std::size_t> read_whole(std::span<std::uint8_t> area);

    // The size and the time of the last change (seconds since 1970) when it was opened.
    std::uint64_t size() const { return size_; }
    std::int64_t modified() const { return modified_; }

  private:
    friend class Folder;
    // Takes an open descriptor over when it is a regular file; nullopt with errno otherwise.
    static std::optional<RegularFile> of(FileHandle fd);
    explicit RegularFile(FileHandle fd) : fd_(std::move(fd)) {}
    FileHandle fd_;
    std::uint64_t size_ = 0;
    std::int64_t modified_ = 0;
};

// A folder that files are looked up beneath: no step of the path, links included, may leave
// it, so a link out of a web server's root is not followed.
class Folder {
  public:
    // nullopt (errno set) when path is no folder that can be opened.
    static std::optional<Folder> open(const std::string& path);

    // The regular file at path (relative to the folder), or index when path names a folder;
    // path is then the index's. nullopt with errno: EXDEV or ELOOP for a path that leaves the
    // folder, EINVAL for what is no regular file, else as open(2) sets it.
    std::optional<RegularFile> open_file(std::string& path, std::string_view index) const;

  private:
    Folder(FileHandle fd, std::string real) : fd_(std::move(fd)), real_(std::move(real)) {}
    FileHandle open_beneath(const std::string& path) const;
    FileHandle fd_;
    std::string real_;  // its canonical path, for kernels without openat2
};

// At most max_bytes of the regular file at path (ask for one more than the largest size
// accepted to tell a longer file); nullopt (errno set) when RegularFile::open refuses it or a
// read fails.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path,
                                                           std::size_t max_bytes,
                                                           Links links = Links::kRefused);
// The same into the caller's area: the number of bytes stored, at most area.size().
std::optional<std::size_t> read_regular_file_into(const std::string& path,
                                                  std::span<std::uint8_t> area,
                                                  Links links = Links::kRefused);

// Whether the file at path (links followed) may be read, written or run by anyone but its
// owner; nullopt (errno set) when it cannot be looked at.
std::optional<bool> open_to_others(const std::string& path);

// What a commit does when the target exists.
enum class Existing { kReplaced, kKept };

// The new content of a file, written to a temporary file beside it. Nothing of the target
// changes until commit(); a file that is never committed is removed when its owner goes.
class AtomicFile {
  public:
    // nullopt (errno set) when the temporary file cannot be created in path's folder.
    static std::optional<AtomicFile> create(const std::string& path, FileMode mode);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    // Appends data; false (errno set) when it cannot be written whole.
    bool write(std::span<const std::uint8_t> data);
    // Flushes the content to disk and closes the temporary file; false (errno set) on
    // failure. A finished file can still be dropped without touching the target.
    bool finish();
    // Finishes when that was not done, renames the temporary file over the target (or, with
    // Existing::kKept, only makes it the target when there is none) and flushes the folder.
    // False (errno set; EEXIST for a kept target) when the target stays as it was.
    bool commit(Existing existing = Existing::kReplaced);

    // Whether a commit can put the file in place: nothing is at the target yet, or anything
    // but a folder (a rename replaces a file, a link or a FIFO, never a folder).
    bool replaceable() const;

    const std::string& path() const { return path_; }
    // The temporary file, for content that a library writes by name (a database copy); it
    // is the new content when commit() is called.
    const std::string& temporary_path() const { return temporary_; }

  private:
    AtomicFile(std::string path, std::string temporary, FileHandle fd)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}
    std::string path_;
    std::string temporary_;  // empty once committed or moved away
    FileHandle fd_;
    bool failed_ = false;
};

// Replaces path with data in one step (AtomicFile). On failure (errno set) the temporary
// file is removed and path is untouched.
bool write_file_atomic(const std::string& path, std::span<const std::uint8_t> data, FileMode mode);

enum class CopyResult {
    kCopied,
    kSourceFailed,  // from is refused by RegularFile::open or cannot be read
    kTargetFailed,  // to cannot be written (or, with Existing::kKept, exists)
};
// Copies the regular file from over to (AtomicFile, in pieces, so its size is not bounded by
// memory). On failure errno is set and to is untouched.
CopyResult copy_file_atomic(const std::string& from, const std::string& to, FileMode mode,
                            Existing existing = Existing::kReplaced, Links links = Links::kRefused);

// What prepare_private_file found.
enum class PreparedFile {
    kReady,
    kCannotOpen,      // not there and cannot be made, not writable, or a link (errno set)
    kNotRegular,      // a folder, a FIFO, a device
    kCannotRestrict,  // its mode cannot be made 0600 (errno set)
};
// Makes path a regular file that only its owner may read and write, for a library that
// opens the file by name itself (a database, whose side files take the file's mode): created
// 0600 when missing, an existing one made 0600. No link is followed.
PreparedFile prepare_private_file(const std::string& path);

// Whether path names a folder (following links).
bool is_folder(const std::string& path);

// Whether anything (a file, a folder, a link) stands at path.
bool path_exists(const std::string& path);
// Whether this user may create files in the folder path.
bool folder_writable(const std::string& path);

// Creates path and the folders above it that are missing, each new one with mode whatever
// the umask (0700 for the user's own, 0755 for what a web server, another user, must go
// through). False (errno set; ENOTDIR for a part that is no folder) when one cannot be made.
enum class FolderMode : unsigned { kOwnerOnly = 0700, kPublished = 0755 };
bool create_folders(const std::string& path, FolderMode mode);

// The absolute path with every link and "." or ".." resolved; nullopt (errno set) when a
// part of it does not exist.
std::optional<std::string> real_path(const std::string& path);

// An exclusive advisory lock held for the owner's lifetime on "<path>.lock", so two
// processes that read, change and rewrite path keep each other's changes.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return static_cast<bool>(fd_); }

  private:
    FileHandle fd_;  // closing it releases the lock
};

}  // namespace vtapa

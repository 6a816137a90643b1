// SPDX-License-Identifier: Apache-2.0
#include "base/file_layer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vtapa {

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// How every file is opened for reading: non-blocking (a FIFO does not wait for a writer),
// and never as the controlling terminal.
constexpr int kOpenForReading = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Whether the open file lies within the folder root, by the kernel's own name for it.
bool opened_within(int fd, const std::string& root) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> where(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.c_str(), where.data(), where.size() - 1);
    // A name that fills the buffer may have been cut short, so it counts as outside.
    if (n <= 0 || std::size_t(n) >= where.size() - 1) return false;
    const std::string_view path(where.data(), std::size_t(n));
    // Every absolute path lies beneath "/", and the separator test below would miss that, since
    // "/a" has no second slash at index 1.
    if (root == "/") return true;
    // The separator must follow the prefix: with root "/srv/www", "/srv/www/a" is inside but
    // "/srv/www2/a" is not. Root has to be canonical, as the kernel's name for the file is.
    return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                            path[root.size()] == '/');
}

std::string folder_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    // write() may take only part of the data, so the loop goes on from what was accepted.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the caller.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The folder entry of a renamed file reaches the disk with the folder's own flush.
void flush_folder(const std::string& path) {
    // The outcome is not reported: the target already has its new content by now, and commit()
    // returns true either way.
    UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

std::optional<RegularFile> RegularFile::of(UniqueFd fd) {
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        // fstat() succeeded, so errno would otherwise say nothing about this refusal.
        errno = EINVAL;
        return std::nullopt;
    }
    RegularFile file(std::move(fd));
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    file.modified_ = static_cast<std::int64_t>(st.st_mtime);
    return file;
}

std::optional<RegularFile> RegularFile::open(const std::string& path, Links links,
                                             ReadFor purpose) {
    // Non-blocking, so opening a FIFO does not wait for a writer; it is refused then.
    int flags = (purpose == ReadFor::kRewrite ? O_RDWR : O_RDONLY) | kOpenForReading;
    // This concerns the last element of the path only; links among the folders above it are still
    // followed.
    if (links == Links::kRefused) flags |= O_NOFOLLOW;
    return of(UniqueFd(::open(path.c_str(), flags)));
}

std::optional<Folder> Folder::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto real = real_path(path);
    if (!real) return std::nullopt;
    return Folder(std::move(fd), std::move(*real));
}

UniqueFd Folder::open_beneath(const std::string& path) const {
    open_how how{};
    how.flags = O_RDONLY | kOpenForReading;
    // The kernel refuses absolute paths, and ".." steps or links that lead out of the folder,
    // while it resolves the path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    // Only a kernel without the call falls through. Any other error, such as EXDEV, is the final
    // answer.
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(int(fd));
    // An older kernel: open, then ask where the opened file is.
    UniqueFd file(::openat(fd_.get(), path.c_str(), O_RDONLY | kOpenForReading));
    if (file && !opened_within(file.get(), real_)) {
        errno = EXDEV;
        return {};
    }
    return file;
}

std::optional<RegularFile> Folder::open_file(std::string& path, std::string_view index) const {
    UniqueFd fd = open_beneath(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        // path is changed in place so the caller learns which file was chosen: "docs" with index
        // "index.html" becomes "docs/index.html". It stays changed even if the second open fails.
        path += "/";
        path += index;
        fd = open_beneath(path);
    }
    // There is no second descent: an index that is itself a folder is refused here with EINVAL.
    return RegularFile::of(std::move(fd));
}

std::optional<std::size_t> RegularFile::read(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // Repeats after short reads, so a count below out.size() means the end of the file. The
    // callers rely on that to stop.
    while (got < out.size()) {
        ssize_t n = ::read(fd_.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<AtomicFile> AtomicFile::create(const std::string& path, FileMode mode) {
    // The temporary file sits beside the target because neither rename() nor link() works across
    // file systems.
    std::string name = path + ".tmpXXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::nullopt;
    // mkostemp creates the file 0600; a published file is opened up only now.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        // unlink() may overwrite errno, and the caller needs the reason fchmod() failed.
        const int saved = errno;
        ::unlink(name.c_str());
        errno = saved;
        return std::nullopt;
    }
    return AtomicFile(path, std::move(name), std::move(fd));
}

// The exchange leaves the source's name empty for certain, which a plain string move does not
// promise. Otherwise the source's destructor could delete the file that now belongs to this
// object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::move(other.fd_)),
      failed_(other.failed_) {}

AtomicFile::~AtomicFile() {
    // The caller may still be reading errno of the failure that dropped the file.
    const int saved = errno;
    fd_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    errno = saved;
}

bool AtomicFile::write(std::span<const std::uint8_t> data) {
    // Also refuses writes after finish(), which has given up the descriptor.
    if (failed_ || !fd_) {
        errno = EBADF;
        return false;
    }
    failed_ = !write_all(fd_.get(), data);
    return !failed_;
}

bool AtomicFile::finish() {
    // An empty name means the file was committed already or moved away.
    if (failed_ || temporary_.empty()) {
        errno = EBADF;
        return false;
    }
    // Already finished, so commit() can follow an explicit finish() without flushing again.
    if (!fd_) return true;
    // release() gives up ownership before the close, so the destructor does not close the same
    // number again. If fsync() fails, the close is skipped and the destructor does it.
    failed_ = ::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0;
    return !failed_;
}

bool AtomicFile::replaceable() const {
    struct stat st {};
    // lstat() looks at the name itself, since a rename replaces a link and not what it points to.
    if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT;
    return !S_ISDIR(st.st_mode);
}

bool AtomicFile::commit(Existing existing) {
    // The content must be on disk before the target's name leads to it, or a crash could leave
    // that name on an incomplete file.
    if (!finish()) return false;
    // After link() both names lead to the same file, so removing the temporary one leaves the
    // target in place.
    if (existing == Existing::kKept) {
        // link() refuses an existing name, so a target made meanwhile is not replaced.
        if (::link(temporary_.c_str(), path_.c_str()) != 0) return false;
        ::unlink(temporary_.c_str());
    } else if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return false;
    }
    // With no name left the destructor has nothing to remove. The failing returns above keep the
    // name, so the file is cleaned up then.
    temporary_.clear();
    flush_folder(path_);
    return true;
}

bool write_file_atomic(const std::string& path, std::span<const std::uint8_t> data, FileMode mode) {
    auto file = AtomicFile::create(path, mode);
    if (!file || !file->write(data)) return false;
    return file->commit();
}

CopyResult copy_file_atomic(const std::string& from, const std::string& to, FileMode mode,
                            Existing existing, Links links) {
    auto source = RegularFile::open(from, links);
    if (!source) return CopyResult::kSourceFailed;
    auto target = AtomicFile::create(to, mode);
    if (!target) return CopyResult::kTargetFailed;
    std::vector<std::uint8_t> piece(kFilePiece);
    for (;;) {
        auto got = source->read(piece);
        if (!got) return CopyResult::kSourceFailed;
        if (*got == 0) break;
        if (!target->write(std::span(piece).first(*got))) return CopyResult::kTargetFailed;
        if (*got < piece.size()) break;
    }
    return target->commit(existing) ? CopyResult::kCopied : CopyResult::kTargetFailed;
}

std::optional<bool> open_to_others(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Tests the permission bits of group and others: 0640 leaves 040 and gives true, 0600 leaves
    // nothing and gives false.
    return (st.st_mode & 077) != 0;
}

PreparedFile prepare_private_file(const std::string& path) {
    const auto mode = static_cast<mode_t>(FileMode::kOwnerOnly);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return PreparedFile::kCannotOpen;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PreparedFile::kNotRegular;
    // open() applies the mode only to a file it creates, so an existing 0644 file is narrowed
    // here.
    if ((st.st_mode & 0777) != mode && ::fchmod(fd.get(), mode) != 0)
        return PreparedFile::kCannotRestrict;
    return PreparedFile::kReady;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool folder_writable(const std::string& path) {
    // Creating an entry takes both write and search permission. access() judges by the real user
    // id, not the effective one.
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

bool create_folders(const std::string& path, FolderMode mode) {
    const auto wanted = static_cast<mode_t>(mode);
    // Each prefix that ends before a separator or at the end is made in turn: "/a/b" gives "/a",
    // then "/a/b". Starting at 1 skips the root, and an empty path succeeds without creating
    // anything.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (path[i - 1] == '/') continue;  // "a//b", and a trailing separator
        const std::string folder = path.substr(0, i);
        if (::mkdir(folder.c_str(), wanted) == 0) {
            // The umask narrows the mode given to mkdir(), so it is set again. Folders that
            // already exist keep theirs.
            if (::chmod(folder.c_str(), wanted) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        } else if (!is_folder(folder)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

std::optional<std::string> real_path(const std::string& path) {
    // With a null buffer realpath() allocates the result with malloc(), hence the free() below.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out = real;
    std::free(real);
    return out;
}

FileLock::FileLock(const std::string& path) {
    // The lock has a file of its own because a commit puts a new file under path, and a lock on
    // the old one would not hold back a process opening the new one.
    const std::string lock_path = path + ".lock";
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    // Waits as long as another holder keeps the lock. An interrupted wait is retried; any other
    // failure leaves fd_ unset, so callers must check locked().
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return;
    fd_ = std::move(fd);
}

}  // namespace vtapa

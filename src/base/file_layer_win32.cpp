// SPDX-License-Identifier: Apache-2.0
// The file layer on Windows: CreateFileA handles, regular files only, bounded reads, and
// replacement through a temporary file written through to the disk (FILE_FLAG_WRITE_THROUGH,
// FlushFileBuffers) and moved over the target. Failures set errno as the POSIX version does.
// Windows has no file modes: what FileMode names is left to the folder's inherited access
// list (the data folder is the user's own profile).
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/file_layer.h"

namespace vtapa {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How long a replacement waits, at most, for readers of the target to close it.
constexpr DWORD kReplaceWaitMs = 2000;

int errno_from(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

void set_errno_from_last_error() {
    errno = errno_from(GetLastError());
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

FileHandle open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    FileHandle handle(
        CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
    if (!handle) set_errno_from_last_error();
    return handle;
}

// The attributes and times of an open file. GetFileInformationByHandle would give them too,
// with the volume's serial number besides, which Wine asks of its mount manager in another
// process (about 0.5 ms, where this takes a microsecond); the file layer needs no volume.
bool basic_info(HANDLE handle, FILE_BASIC_INFO& info) {
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) != 0;
}

DWORD attributes_of(HANDLE handle) {
    FILE_BASIC_INFO info{};
    return basic_info(handle, info) ? info.FileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Seconds since 1970 of a count of 100-nanosecond steps since 1601.
std::int64_t unix_seconds(std::int64_t steps) {
    return (steps - 116444736000000000) / 10000000;
}

bool write_all(HANDLE handle, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD want = DWORD(std::min<std::size_t>(data.size() - done, kFilePiece));
        DWORD wrote = 0;
        if (!WriteFile(handle, data.data() + done, want, &wrote, nullptr)) {
            set_errno_from_last_error();
            return false;
        }
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        done += wrote;
    }
    return true;
}

// A name for a temporary file beside path that no other writer in this process picks.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1);
    char suffix[40];
    const ULONGLONG tick = GetTickCount64();
    const int len = wsprintfA(suffix, ".tmp%lx%x%lx", GetCurrentProcessId(), n,
                              static_cast<unsigned long>(tick & 0xFFFFFFFFu));
    return path + std::string(suffix, std::size_t(std::max(len, 0)));
}

}  // namespace

std::optional<RegularFile> RegularFile::of(FileHandle fd) {
    if (!fd) return std::nullopt;
    if (GetFileType(fd.get()) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return std::nullopt;
    }
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!basic_info(fd.get(), basic) ||
        !GetFileInformationByHandleEx(fd.get(), FileStandardInfo, &standard, sizeof standard)) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EINVAL;
        return std::nullopt;
    }
    RegularFile file(std::move(fd));
    file.size_ = std::uint64_t(standard.EndOfFile.QuadPart);
    file.modified_ = unix_seconds(basic.LastWriteTime.QuadPart);
    return file;
}

std::optional<RegularFile> RegularFile::open(const std::string& path, Links links,
                                             ReadFor purpose) {
    const KeepLastError keep;
    // Backup semantics opens a folder too, which is then refused as no regular file.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::kRefused) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const DWORD access = GENERIC_READ | (purpose == ReadFor::kRewrite ? GENERIC_WRITE : 0);
    FileHandle handle = open_handle(path, access, OPEN_EXISTING, flags);
    if (handle && links == Links::kRefused) {
        const DWORD attributes = attributes_of(handle.get());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ELOOP;
            return std::nullopt;
        }
    }
    return of(std::move(handle));
}

std::optional<Folder> Folder::open(const std::string& path) {
    const KeepLastError keep;
    if (!is_folder(path)) {
        errno = path_exists(path) ? ENOTDIR : ENOENT;
        return std::nullopt;
    }
    auto real = real_path(path);
    if (!real) return std::nullopt;
    FileHandle fd =
        open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!fd) return std::nullopt;
    return Folder(std::move(fd), std::move(*real));
}

// A relative path whose elements never climb out ("..") and never name a drive or a stream.
FileHandle Folder::open_beneath(const std::string& path) const {
    if (path.empty() || is_separator(path[0]) || path.find(':') != std::string::npos) {
        errno = EXDEV;
        return {};
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (path.compare(start, end - start, "..") == 0) {
            errno = EXDEV;
            return {};
        }
        start = end + 1;
    }
    return open_handle(
        real_ + "\\" + path, GENERIC_READ, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::optional<RegularFile> Folder::open_file(std::string& path, std::string_view index) const {
    const KeepLastError keep;
    FileHandle fd = open_beneath(path);
    if (!fd) return std::nullopt;
    const DWORD attributes = attributes_of(fd.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        errno = ELOOP;
        return std::nullopt;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        path += "/";
        path += index;
        fd = open_beneath(path);
    }
    return RegularFile::of(std::move(fd));
}

std::optional<std::size_t> RegularFile::read(std::span<std::uint8_t> out) {
    const KeepLastError keep;
    std::size_t got = 0;
    while (got < out.size()) {
        const DWORD want = DWORD(std::min<std::size_t>(out.size() - got, kFilePiece));
        DWORD n = 0;
        if (!ReadFile(fd_.get(), out.data() + got, want, &n, nullptr)) {
            set_errno_from_last_error();
            return std::nullopt;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

std::optional<AtomicFile> AtomicFile::create(const std::string& path, FileMode) {
    const KeepLastError keep;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = temporary_name(path);
        FileHandle fd = open_handle(name, GENERIC_WRITE, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH);
        if (fd) return AtomicFile(path, std::move(name), std::move(fd));
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::move(other.fd_)),
      failed_(other.failed_) {}

AtomicFile::~AtomicFile() {
    // The caller may still be reading errno of the failure that dropped the file.
    const int saved = errno;
    const DWORD saved_error = GetLastError();
    fd_.reset();
    if (!temporary_.empty()) DeleteFileA(temporary_.c_str());
    SetLastError(saved_error);
    errno = saved;
}

bool AtomicFile::write(std::span<const std::uint8_t> data) {
    const KeepLastError keep;
    if (failed_ || !fd_) {
        errno = EBADF;
        return false;
    }
    failed_ = !write_all(fd_.get(), data);
    return !failed_;
}

bool AtomicFile::finish() {
    const KeepLastError keep;
    if (failed_ || temporary_.empty()) {
        errno = EBADF;
        return false;
    }
    if (!fd_) return true;
    if (!FlushFileBuffers(fd_.get())) {
        set_errno_from_last_error();
        failed_ = true;
        return false;
    }
    failed_ = !CloseHandle(fd_.release());
    if (failed_) set_errno_from_last_error();
    return !failed_;
}

bool AtomicFile::replaceable() const {
    const KeepLastError keep;
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND;
    }
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool AtomicFile::commit(Existing existing) {
    const KeepLastError keep;
    if (!finish()) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target, so one made
    // meanwhile is kept.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (existing == Existing::kReplaced) flags |= MOVEFILE_REPLACE_EXISTING;
    // A reader that has the target open keeps it from being replaced (Wine refuses even
    // where every reader shares it for deletion): readers hold a file only while they read
    // it, so the move is tried again for a while before it counts as failed.
    DWORD waited = 0;
    for (DWORD pause = 1;; pause = std::min<DWORD>(2 * pause, 50)) {
        if (MoveFileExA(temporary_.c_str(), path_.c_str(), flags)) break;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            waited >= kReplaceWaitMs) {
            errno = errno_from(error);
            return false;
        }
        Sleep(pause);
        waited += pause;
    }
    temporary_.clear();
    return true;
}

bool write_file_atomic(const std::string& path, std::span<const std::uint8_t> data, FileMode mode) {
    auto file = AtomicFile::create(path, mode);
    if (!file || !file->write(data)) return false;
    return file->commit();
}

CopyResult copy_file_atomic(const std::string& from, const std::string& to, FileMode mode,
                            Existing existing, Links links) {
    const KeepLastError keep;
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

// Access lists are the folder's own: no file is open to others by a mode of its own.
std::optional<bool> open_to_others(const std::string& path) {
    if (!path_exists(path)) {
        errno = ENOENT;
        return std::nullopt;
    }
    return false;
}

PreparedFile prepare_private_file(const std::string& path) {
    const KeepLastError keep;
    FileHandle fd = open_handle(
        path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!fd) return is_folder(path) ? PreparedFile::kNotRegular : PreparedFile::kCannotOpen;
    const DWORD attributes =
        GetFileType(fd.get()) == FILE_TYPE_DISK ? attributes_of(fd.get()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return PreparedFile::kNotRegular;
    return PreparedFile::kReady;
}

bool is_folder(const std::string& path) {
    const KeepLastError keep;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool path_exists(const std::string& path) {
    const KeepLastError keep;
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool folder_writable(const std::string& path) {
    const KeepLastError keep;
    if (!is_folder(path)) return false;
    // Whether a file can be made there: one that goes again when its handle closes.
    FileHandle probe = open_handle(temporary_name(path + "\\.probe"), GENERIC_WRITE, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    return static_cast<bool>(probe);
}

bool create_folders(const std::string& path, FolderMode) {
    const KeepLastError keep;
    // A drive ("C:") or a share ("\\server\share") is no folder to make.
    std::size_t first = 1;
    if (path.size() >= 2 && path[1] == ':') first = 3;
    for (std::size_t i = first; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i])) continue;
        if (is_separator(path[i - 1])) continue;  // "a//b", and a trailing separator
        const std::string folder = path.substr(0, i);
        if (CreateDirectoryA(folder.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
            errno = errno_from(error);
            return false;
        }
        if (!is_folder(folder)) {
            errno = error == ERROR_ALREADY_EXISTS ? ENOTDIR : EACCES;
            return false;
        }
    }
    return true;
}

std::optional<std::string> real_path(const std::string& path) {
    const KeepLastError keep;
    FileHandle fd =
        open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!fd) return std::nullopt;
    char real[MAX_PATH + 8] = {};
    DWORD n = GetFinalPathNameByHandleA(fd.get(), real, DWORD(sizeof real), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof real) {
        // Without the final name the full one: "." and ".." resolved, links not.
        n = GetFullPathNameA(path.c_str(), DWORD(sizeof real), real, nullptr);
        if (n == 0 || n >= sizeof real) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
    }
    std::string out(real, n);
    if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
    while (out.size() > 3 && is_separator(out.back())) out.pop_back();
    return out;
}

FileLock::FileLock(const std::string& path) {
    const KeepLastError keep;
    FileHandle fd = open_handle(path + ".lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL);
    if (!fd) return;
    OVERLAPPED whole{};
    if (!LockFileEx(fd.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) return;
    fd_ = std::move(fd);
}

}  // namespace vtapa

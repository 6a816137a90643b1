// Whole-file reads and the safe rewrite every file of the data folder goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtapa {

// Writes data to a temporary file in path's folder, flushes it to disk and renames it over
// path: a crash or a full disk leaves the old file or the new one, never a truncated one.
// On failure the temporary file is removed and path is untouched. A replaced file keeps its
// permissions; a new file is created 0600.
bool write_file_atomic(const std::string& path, std::span<const std::uint8_t> data);

// At most max_bytes of the file; nullopt when it does not open.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t max_bytes);

// An exclusive advisory lock held for the owner's lifetime on "<path>.lock", so two
// processes that read, change and rewrite path keep each other's changes.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A file descriptor that closes itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/append_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vtapa {

std::optional<AppendFile> AppendFile::open(const std::string& path, FileMode mode) {
    // Non-blocking: a FIFO without a reader is refused at once instead of holding up the
    // open, and a full one makes append() wait where it can be given up.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                       static_cast<mode_t>(mode)));
    if (!fd) return std::nullopt;
    const int raw = fd.get();
    return AppendFile(std::move(fd), raw);
}

AppendFile AppendFile::standard_error() {
    return AppendFile(UniqueFd(), STDERR_FILENO);
}

bool AppendFile::append(std::string_view text, const std::atomic<bool>& give_up,
                        std::chrono::milliseconds patience) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, int(patience.count())) == 0 && give_up.load()) return false;
            continue;
        }
        return false;  // the sink is gone
    }
    return true;
}

}  // namespace vtapa

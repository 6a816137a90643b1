// SPDX-License-Identifier: Apache-2.0
#include "base/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace vtapa {

bool notify_service_manager(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, name, length);
    if (name[0] == '@') a.sun_path[0] = '\0';  // an abstract socket
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Counts just the name's bytes: in an abstract address trailing zeros would be part of the
    // name.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    return ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&a), size) == ssize_t(state.size());
}

}  // namespace vtapa

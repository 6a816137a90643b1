// SPDX-License-Identifier: Apache-2.0
// Receive frame from a byte script played over a socket pair: the first two bytes choose
// the capacity (little-endian, below 12000), the rest arrives on the socket, and the writer
// then closes, so every read ends at once instead of waiting out a silence.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/file_layer.h"
#include "wapa/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    if (size < 2 || size > 65536 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    vtapa::UniqueFd reader(sv[0]), writer(sv[1]);
    if (::send(writer.get(), data + 2, size - 2, MSG_NOSIGNAL) != ssize_t(size - 2)) return 0;
    writer.reset();
    unsigned long on = 1;
    win32::ioctlsocket(win32::SOCKET(reader.get()), FIONBIO, &on);
    std::vector<std::uint8_t> buffer((data[0] | data[1] << 8) % 12000);  // exact, for ASan
    int n = vtapa::receive_frame(win32::SOCKET(reader.get()), buffer, 10, 0);
    if (n > int(buffer.size())) std::abort();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The host's streams on Windows: the C library's descriptors in binary mode. A write to a
// pipe the browser closed fails there without a signal.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "host_streams.h"

namespace vtapa::tool {

HostStreams::HostStreams() {
    requests_ = _fileno(stdin);
    if (_setmode(requests_, _O_BINARY) < 0) return;
    std::fflush(stdout);
    const int replies = _dup(_fileno(stdout));
    if (replies < 0) return;
    if (_setmode(replies, _O_BINARY) < 0 || _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
        _close(replies);
        return;
    }
    replies_ = replies;
}

HostStreams::~HostStreams() {
    if (replies_ >= 0) _close(replies_);
}

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// A service manager's readiness protocol: the datagram socket that $NOTIFY_SOCKET names
// (a path, or "@name" for an abstract socket) is told "READY=1", "RELOADING=1",
// "STOPPING=1" and the like as a server passes through them.
#pragma once

#include <string_view>

namespace vtapa {

// Sends state; nothing when the variable is not set. False when it is set and the message
// cannot be sent.
bool notify_service_manager(std::string_view state);

}  // namespace vtapa

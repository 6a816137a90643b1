// SPDX-License-Identifier: Apache-2.0
// Giving up root: a server started as root binds its port, then runs as another user.
#pragma once

#include <string>

namespace vtapa {

// Becomes user (its groups, then its group, then the user), and checks that root cannot be
// had back. Nothing to do for an empty user, or for the user one already is. False with
// error set when it cannot be done: no such user, not root, or a change the system refused.
bool become_user(const std::string& user, std::string& error);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtapa {

bool become_user(const std::string& user, std::string& error) {
    const bool root = ::geteuid() == 0;
    if (user.empty()) return true;
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
        error = "no user " + user;
        return false;
    }
    if (!root) {
        if (pw->pw_uid == ::geteuid()) return true;
        error = "only root can serve as another user (" + user + ")";
        return false;
    }
    // The user comes last: setting the groups needs the root rights that setuid gives away.
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
        ::setuid(pw->pw_uid) != 0) {
        error = "cannot become " + user + ": " + std::strerror(errno);
        return false;
    }
    // Tries to take root back, and a success is the failure; skipped when the user is root itself.
    if (pw->pw_uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) {
        error = "root could be had back after becoming " + user;
        return false;
    }
    return true;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/open_file_limit.h"

#include <sys/resource.h>

namespace vtapa {

std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur >= wanted) return r.rlim_cur;
    rlimit more = r;
    more.rlim_cur = wanted;
    if (more.rlim_max < wanted) more.rlim_max = wanted;
    // Above the hard limit only with the privilege to raise it; else up to the hard limit.
    if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
        more = r;
        more.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &more);
    }
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

}  // namespace vtapa

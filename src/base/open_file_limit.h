// SPDX-License-Identifier: Apache-2.0
// The number of files a process may hold open: a server of many connections raises it
// itself rather than fail its accepts when a small default runs out.
#pragma once

#include <cstdint>

namespace vtapa {

// Raises the soft limit of open files to at least wanted (up to the hard limit, or above
// it when the process may). The limit now in force; 0 when it cannot be read.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

}  // namespace vtapa

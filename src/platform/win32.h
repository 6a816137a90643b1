// SPDX-License-Identifier: Apache-2.0
// The platform interfaces the library is written against, with the names, arguments and
// results of the system it was designed for. On Windows this header would include the
// system's own headers; here src/platform/ implements just what the library calls, one file
// per concept. WinSock and WinINet live in namespace win32, where their names do not clash
// with the C library's.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/types.h"
#include "platform/version_info.h"
#include "platform/wininet.h"
#include "platform/winsock.h"

#endif  // _WIN32

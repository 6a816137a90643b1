// SPDX-License-Identifier: Apache-2.0
// The clock and the sleep of a thread. Calendar times (SYSTEMTIME, FILETIME) are WinINet's,
// in platform/wininet.h.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/types.h"

// Milliseconds since some point before the process started, from a clock that never goes
// back (the system's monotonic clock).
ULONGLONG GetTickCount64();
// Blocks the thread; INFINITE never returns.
void Sleep(DWORD milliseconds);

#endif  // _WIN32

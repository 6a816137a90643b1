// SPDX-License-Identifier: Apache-2.0
// The thread's last-error value. Exported from libvtapa.so with C linkage, so a host reads
// the library's error codes as on Windows.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "vtapa/vtapa.h"

#endif  // _WIN32

// SPDX-License-Identifier: Apache-2.0
// Files and folders.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/types.h"

// Files and folders. CopyFileA writes the target through a temporary file in the target's
// folder and renames it over the target, so a reader never sees a half-copied file.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists);
BOOL DeleteFileA(LPCSTR path);
BOOL CreateDirectoryA(LPCSTR path, const void* security);
BOOL SetCurrentDirectoryA(LPCSTR path);

#endif  // _WIN32

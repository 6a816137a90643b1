// SPDX-License-Identifier: Apache-2.0
// Shell folders and the light-weight path functions.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/types.h"

inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// CSIDL_APPDATA is $APPDATA when set, else $XDG_DATA_HOME, else $HOME/.local/share, read at
// every call. A path that is not a usable folder fails (a negative result);
// CSIDL_FLAG_CREATE creates a missing one. path receives at most MAX_PATH characters.
HRESULT SHGetFolderPathA(HWND window, int folder, HANDLE token, DWORD flags, LPSTR path);

// '\' and '/' both separate path elements; the functions write '/'. path holds MAX_PATH
// characters, as on Windows: a result that would not fit fails and leaves path unchanged.
BOOL PathAppendA(LPSTR path, LPCSTR more);
BOOL PathRemoveFileSpecA(LPSTR path);

#endif  // _WIN32

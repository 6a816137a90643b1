// SPDX-License-Identifier: Apache-2.0
// Modules: the library's own and the program, and the files they were loaded from.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include <string>

#include "platform/types.h"

// Modules. The library's own module is known by the name "VTAPA.DLL" (and "vtapa"); its
// file is the file libvtapa.so was loaded from. No other module is known.
HMODULE LoadLibraryA(LPCSTR name);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleA(LPCSTR name);
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);

// The file this code was loaded from: libvtapa.so, or the program it is linked into; empty
// when it cannot be found.
std::string own_module_file();

#endif  // _WIN32

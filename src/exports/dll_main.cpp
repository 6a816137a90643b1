// SPDX-License-Identifier: Apache-2.0
// The entry point of vtapa.dll: records the module's own handle, by which the library finds
// the file it was loaded from, and accepts every reason it is called for.
#include "platform/windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) set_own_module(instance);
    return TRUE;
}

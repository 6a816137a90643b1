// SPDX-License-Identifier: Apache-2.0
// The module this code was loaded from, on Windows.
#include <atomic>

#include "platform/windows.h"

namespace {

std::atomic<HMODULE> own_module{nullptr};

}  // namespace

void set_own_module(HMODULE module) {
    own_module.store(module);
}

std::string own_module_file() {
    // Linked into a program, the code's module is the program's (the handle null).
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(own_module.load(), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::string(path, n);
}

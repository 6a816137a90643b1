// SPDX-License-Identifier: Apache-2.0
// Modules: the library's own, known by the name "VTAPA.DLL", and the program. The file of
// each is found from the mapping the code runs from.
#include "platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii_text.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "platform/last_error.h"

// Modules. Two modules are known: the library itself and the program (the null name).

namespace {

char self_module_tag;
char program_module_tag;
HMODULE const kSelfModule = &self_module_tag;
HMODULE const kProgramModule = &program_module_tag;

bool names_self(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    return vtapa::ascii_iequal(name, "vtapa.dll") || vtapa::ascii_iequal(name, "vtapa") ||
           vtapa::ascii_iequal(name, "libvtapa.so");
}

std::string program_file() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The file mapped at address, as the kernel names it: absolute, whatever the current folder
// was or has become since the file was loaded.
std::string mapped_file(const void* address) {
    auto maps = vtapa::RegularFile::open("/proc/self/maps");
    if (!maps) return {};
    auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string pending;
    std::uint8_t chunk[8192];
    for (;;) {
        auto n = maps->read(chunk);
        if (!n || *n == 0) return {};
        pending.append(reinterpret_cast<const char*>(chunk), *n);
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string_view line(pending.data(), end);
            // "start-end perms offset dev inode   path"
            auto dash = line.find('-');
            auto space = line.find(' ');
            auto slash = line.find('/');
            if (dash != std::string_view::npos && space != std::string_view::npos && dash < space) {
                const auto lo =
                    vtapa::read_number_prefix(line.substr(0, dash), vtapa::Digits::kHex);
                const auto hi = vtapa::read_number_prefix(line.substr(dash + 1, space - dash - 1),
                                                          vtapa::Digits::kHex);
                if (at >= lo.magnitude && at < hi.magnitude)
                    return slash == std::string_view::npos ? std::string()
                                                           : std::string(line.substr(slash));
            }
            pending.erase(0, end + 1);
        }
        if (pending.size() > 2 * PATH_MAX) pending.clear();  // no line is that long
    }
}

}  // namespace

std::string own_module_file() {
    auto* address = reinterpret_cast<void*>(&GetModuleFileNameA);
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
        if (char* real = ::realpath(info.dli_fname, nullptr)) {
            std::string path = real;
            std::free(real);
            return path;
        }
    }
    // Loaded by a relative name, which the current folder no longer has to match.
    std::string mapped = mapped_file(address);
    return mapped.empty() ? program_file() : mapped;
}

namespace {

std::string module_file(HMODULE module) {
    if (module == kSelfModule) return own_module_file();
    if (module == kProgramModule || module == nullptr) return program_file();
    return {};
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (names_self(name)) return kSelfModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (module != kSelfModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;  // the library's own module stays loaded while its code runs
}

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) return kProgramModule;
    if (names_self(name)) return kSelfModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
    if (module != nullptr && module != kSelfModule && module != kProgramModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string path = module_file(module);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!file_name || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // As on Windows: the name is cut to fit, terminated, and the size is returned.
        std::memcpy(file_name, path.data(), size - 1);
        file_name[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(file_name, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);  // as Windows does on success
    return static_cast<DWORD>(path.size());
}

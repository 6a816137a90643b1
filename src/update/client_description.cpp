// SPDX-License-Identifier: Apache-2.0
// The client description the update sends as its user agent:
//
//   Vantorell; ktvt32.dll a.b.c.d; vtapa.dll a.b.c.d; ktupdate.exe a.b.c.d; Windows M.m.b;
//
// A module whose version cannot be read keeps its entry with nothing after the blank
// ("vtapa.dll ; "); the system part is left out when the system's version is unknown.
#include <cstdio>
#include <cstring>

#include "update/download_session.h"

namespace vtapa {
namespace {

constexpr std::size_t kCapacity = 8191;  // of an 8192-byte buffer
constexpr DWORD kVersionBlockLimit = 4096;

// "%d.%d.%d.%d" of the file version in the module's version block; empty when there is none.
std::string file_version(const char* path) {
    if (!path || !*path) return {};
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0 || size >= kVersionBlockLimit) return {};
    alignas(8) unsigned char block[kVersionBlockLimit] = {};
    if (!GetFileVersionInfoA(path, handle, size, block)) return {};
    void* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block, "\\", &info, &length) || !info || length < sizeof(VS_FIXEDFILEINFO))
        return {};
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, info, sizeof fixed);
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(fixed.dwFileVersionMS >> 16),
                  int(fixed.dwFileVersionMS & 0xFFFF), int(fixed.dwFileVersionLS >> 16),
                  int(fixed.dwFileVersionLS & 0xFFFF));
    return text;
}

}  // namespace

std::string format_client_description(const ModuleVersion (&modules)[3], std::string_view os) {
    std::size_t needed = os.size() + 256;
    for (const auto& m : modules)
        if (!m.version.empty()) needed += m.version.size() + std::strlen(m.file);
    if (needed >= kCapacity) return {};
    std::string text = "Vantorell; ";
    for (const auto& m : modules) {
        text += m.file;
        text += ' ';
        text += m.version;
        text += "; ";
    }
    text += os;
    return text.size() <= kCapacity ? text : std::string();
}

std::string build_client_description() {
    ModuleVersion modules[3] = {{"ktvt32.dll", {}}, {"vtapa.dll", {}}, {"ktupdate.exe", {}}};

    char ktvt32[MAX_PATH] = {};
    if (HMODULE h = GetModuleHandleA("ktvt32.dll")) GetModuleFileNameA(h, ktvt32, MAX_PATH - 1);
    modules[0].version = file_version(ktvt32);

    // The other two are looked for beside the loaded "ktvt32"; without it their folder is
    // unknown and they get no version.
    char folder[MAX_PATH] = {};
    if (HMODULE h = GetModuleHandleA("ktvt32")) {
        if (GetModuleFileNameA(h, folder, MAX_PATH - 1) > 0 && PathRemoveFileSpecA(folder)) {
            for (int i = 1; i < 3; ++i) {
                char path[MAX_PATH];
                std::memcpy(path, folder, sizeof path);
                if (PathAppendA(path, modules[i].file)) modules[i].version = file_version(path);
            }
        }
    }

    char os[64] = {};
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(&info))
        std::snprintf(os, sizeof os, "Windows %d.%d.%d;", int(info.dwMajorVersion),
                      int(info.dwMinorVersion), int(info.dwBuildNumber));
    return format_client_description(modules, os);
}

std::string client_agent() {
    std::string text = build_client_description();
    return text.empty() ? std::string(kFallbackAgent) : text;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The operating system's version, from the kernel's release numbers, and the version
// resources: the library's own file carries its version, other files none.
#include "platform/version_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "platform/last_error.h"
#include "platform/modules.h"

// Operating-system version.

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The caller must fill in the size field before the call; any other size is refused before a
    // field is written.
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    struct utsname names {};
    if (::uname(&names) != 0) {
        SetLastError(win32_error_from_errno(errno));
        return FALSE;
    }
    // The release reads "major.minor.patch-extra"; missing numbers are 0.
    DWORD numbers[3] = {0, 0, 0};
    std::string_view rest(names.release);
    // Stops at the first part that is not a number or is not followed by a dot: "6.1-rc3" gives 6
    // and 1, and the build number stays 0.
    for (int i = 0; i < 3; ++i) {
        const vtapa::NumberPrefix n = vtapa::read_number_prefix(rest, vtapa::Digits::kDecimal);
        if (n.length == 0) break;
        // A number too large for a DWORD is held at the maximum instead of wrapping to a small
        // one.
        numbers[i] = static_cast<DWORD>(std::min<std::uint64_t>(n.magnitude, 0xFFFFFFFFu));
        rest.remove_prefix(n.length);
        if (rest.empty() || rest.front() != '.') break;
        rest.remove_prefix(1);
    }
    info->dwMajorVersion = numbers[0];
    info->dwMinorVersion = numbers[1];
    info->dwBuildNumber = numbers[2];
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", names.sysname);
    return TRUE;
}

// Version resources. The library's own file answers with a block of ours that holds its
// fixed file information; every other file has none.

namespace {

// Exactly eight characters with no terminating NUL, so it has to be compared by size and not as a
// string.
constexpr char kBlockTag[8] = {'V', 'T', 'A', 'P', 'A', 'V', 'E', 'R'};

// As on Windows, the size asked for leaves room after the resource itself (Windows keeps it
// for the text it converts), so a block cut short by a byte or two still holds the fixed
// file information whole.
struct VersionBlock {
    char tag[8];
    VS_FIXEDFILEINFO fixed;
    char room[sizeof(VS_FIXEDFILEINFO)];
};

// Compares device and inode, so a relative path or a symbolic link to the library still matches.
// If either stat fails the files count as different.
bool same_file(const char* a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a, &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// 0 when file_name is the library's own file; otherwise the error to report.
DWORD version_lookup(LPCSTR file_name) {
    if (!file_name || !*file_name) return ERROR_INVALID_PARAMETER;
    if (::access(file_name, F_OK) != 0) return win32_error_from_errno(errno);
    std::string self = own_module_file();
    // Windows says so of a file that holds no resources at all, as a file here does.
    if (self.empty() || !same_file(file_name, self)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR file_name, LPDWORD handle) {
    if (handle) *handle = 0;
    if (DWORD err = version_lookup(file_name)) {
        SetLastError(err);
        return 0;
    }
    // The same size that GetFileVersionInfoA demands; a caller allocates this many bytes and
    // passes them on.
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoA(LPCSTR file_name, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DWORD err = version_lookup(file_name)) {
        SetLastError(err);
        return FALSE;
    }
    VersionBlock block{};
    std::memcpy(block.tag, kBlockTag, sizeof kBlockTag);
    block.fixed.dwSignature = 0xFEEF04BDu;
    block.fixed.dwStrucVersion = 0x00010000u;
    block.fixed.dwFileVersionMS = 0x00010000u;  // 1.0
    block.fixed.dwFileVersionLS = 0x00000005u;  // 0.5
    block.fixed.dwProductVersionMS = 0x00010000u;
    block.fixed.dwProductVersionLS = 0x00000005u;
    block.fixed.dwFileFlagsMask = 0x3F;
    block.fixed.dwFileOS = 0x00040004u;  // VOS_NT_WINDOWS32
    block.fixed.dwFileType = 2;          // VFT_DLL
    // A buffer too small takes the block cut to its size, as on Windows.
    std::memcpy(data, &block, std::min<std::size_t>(size, sizeof block));
    return TRUE;
}

BOOL VerQueryValueA(const void* block, LPCSTR sub_block, LPVOID* buffer, UINT* length) {
    if (!block || !sub_block || !buffer || !length ||
        std::memcmp(block, kBlockTag, sizeof kBlockTag) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (std::string_view(sub_block) != "\\") {
        *length = 0;
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    auto* whole = static_cast<const VersionBlock*>(block);
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&whole->fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

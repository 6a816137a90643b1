// SPDX-License-Identifier: Apache-2.0
// The application-data folder and the path helpers, with '\' read as a
// separator so the library's Windows-style path texts work as they stand.
#include "platform/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);

HRESULT hresult_from_win32(DWORD err) {
    if (err == 0) return S_OK;
    return static_cast<HRESULT>((err & 0xFFFFu) | 0x80070000u);
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The folder CSIDL_APPDATA stands for, or empty when the environment names none.
std::string app_data_base() {
    if (const char* appdata = env_value("APPDATA")) return appdata;
    // Relative values of XDG variables are to be ignored.
    if (const char* xdg = env_value("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = env_value("HOME")) return std::string(home) + "/.local/share";
    return {};
}

// mkdir -p; the folders made are private to the user.
bool make_folders(const std::string& path) {
    std::string partial;
    partial.reserve(path.size());
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) partial += path[i];
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
    if (!path) return kInvalidArg;
    path[0] = '\0';
    if ((folder & 0xFF) != CSIDL_APPDATA || (folder & ~(0xFF | CSIDL_FLAG_CREATE)) != 0)
        return kInvalidArg;

    std::string base = app_data_base();
    if (base.empty()) return hresult_from_win32(ERROR_PATH_NOT_FOUND);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.size() > MAX_PATH - 1) return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);

    struct stat st {};
    if (::stat(base.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return hresult_from_win32(ERROR_PATH_NOT_FOUND);
    } else if (errno != ENOENT || (folder & CSIDL_FLAG_CREATE) == 0) {
        return hresult_from_win32(win32_error_from_errno(errno));
    } else if (!make_folders(base)) {
        return hresult_from_win32(win32_error_from_errno(errno ? errno : ENOTDIR));
    }
    std::memcpy(path, base.c_str(), base.size() + 1);
    return S_OK;
}

BOOL PathAppendA(LPSTR path, LPCSTR more) {
    if (!path || !more) return FALSE;
    std::string_view head(path, ::strnlen(path, MAX_PATH));
    if (head.size() >= MAX_PATH) return FALSE;  // not a path of this size

    // Join with exactly one separator, then write every separator as a single '/'.
    std::string joined(head);
    std::string_view tail(more);
    if (!joined.empty() && !tail.empty()) {
        while (!tail.empty() && is_sep(tail.front())) tail.remove_prefix(1);
        joined += '/';
    }
    joined += tail;
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (is_sep(c)) {
            if (!out.empty() && out.back() == '/') continue;
            out += '/';
        } else {
            out += c;
        }
    }
    if (out.size() > MAX_PATH - 1) return FALSE;
    std::memcpy(path, out.c_str(), out.size() + 1);
    return TRUE;
}

BOOL PathRemoveFileSpecA(LPSTR path) {
    if (!path || !*path) return FALSE;
    std::size_t len = ::strnlen(path, MAX_PATH);
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < len; ++i)
        if (is_sep(path[i])) last = i;
    if (last == std::string_view::npos) {
        path[0] = '\0';  // a bare file name leaves nothing
        return TRUE;
    }
    std::size_t cut = last == 0 ? 1 : last;  // the root folder stays
    if (cut >= len) return FALSE;            // "/" has nothing to remove
    path[cut] = '\0';
    return TRUE;
}

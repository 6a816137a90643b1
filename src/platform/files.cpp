// SPDX-License-Identifier: Apache-2.0
// Files and folders, through the file layer where a file is read or written.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_layer.h"
#include "platform/last_error.h"

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
    if (!existing || !target || !*existing || !*target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Through the file layer: a source that is not a regular file (a FIFO, a device) is
    // refused at once, and the target is the old file or the whole copy, private to the user
    // like every file the library keeps.
    const vtapa::CopyResult result = vtapa::copy_file_atomic(
        existing, target, vtapa::FileMode::kOwnerOnly,
        fail_if_exists ? vtapa::Existing::kKept : vtapa::Existing::kReplaced);
    if (result == vtapa::CopyResult::kCopied) return TRUE;
    const int err = errno;
    if (result == vtapa::CopyResult::kSourceFailed && (err == EINVAL || err == ELOOP))
        SetLastError(ERROR_ACCESS_DENIED);  // not a regular file, or a link
    else if (result == vtapa::CopyResult::kTargetFailed && err == EEXIST)
        SetLastError(ERROR_FILE_EXISTS);
    else if (result == vtapa::CopyResult::kTargetFailed && err == ENOENT)
        SetLastError(ERROR_PATH_NOT_FOUND);  // the target's folder is missing
    else
        SetLastError(win32_error_from_errno(errno));
    return FALSE;
}

namespace {

// Runs call (a POSIX call that gives 0 on success) on path, with Windows's results: FALSE and
// the last error set when it fails. A missing part of the path reads as missing_error.
template <typename Call>
BOOL on_path(LPCSTR path, Call call, DWORD missing_error = ERROR_FILE_NOT_FOUND) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (call(path) != 0) {
        SetLastError(errno == ENOENT ? missing_error : win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL DeleteFileA(LPCSTR path) {
    return on_path(path, ::unlink);
}

BOOL CreateDirectoryA(LPCSTR path, const void*) {
    // The folders hold the user's keys: private to the user.
    return on_path(
        path, [](const char* p) { return ::mkdir(p, 0700); }, ERROR_PATH_NOT_FOUND);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    return on_path(path, ::chdir);
}

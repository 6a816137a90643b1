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

BOOL DeleteFileA(LPCSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::unlink(path) != 0) {
        SetLastError(win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, const void*) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The folders hold the user's keys: private to the user.
    if (::mkdir(path, 0700) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::chdir(path) != 0) {
        SetLastError(win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

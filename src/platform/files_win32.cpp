// SPDX-License-Identifier: Apache-2.0
// CopyFileA as the library relies on it, on Windows: the system's writes the target in
// place, so a crash half-way would leave a cut data file; this one writes it through a
// temporary file beside it and moves that over the target (the file layer), with the
// results of the system's call.
#include <cerrno>

#include "base/file_layer.h"
#include "platform/windows.h"

BOOL vtapa_copy_file(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
    if (!existing || !target || !*existing || !*target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const vtapa::CopyResult result = vtapa::copy_file_atomic(
        existing, target, vtapa::FileMode::kOwnerOnly,
        fail_if_exists ? vtapa::Existing::kKept : vtapa::Existing::kReplaced);
    if (result == vtapa::CopyResult::kCopied) return TRUE;
    const int err = errno;
    DWORD error = ERROR_GEN_FAILURE;
    if (result == vtapa::CopyResult::kSourceFailed && (err == EINVAL || err == ELOOP))
        error = ERROR_ACCESS_DENIED;  // not a regular file, or a link
    else if (result == vtapa::CopyResult::kSourceFailed && err == ENOENT)
        error = ERROR_FILE_NOT_FOUND;
    else if (result == vtapa::CopyResult::kTargetFailed && err == EEXIST)
        error = ERROR_FILE_EXISTS;
    else if (result == vtapa::CopyResult::kTargetFailed && err == ENOENT)
        error = ERROR_PATH_NOT_FOUND;  // the target's folder is missing
    else if (err == EACCES)
        error = ERROR_ACCESS_DENIED;
    else if (err == ENOSPC)
        error = ERROR_DISK_FULL;
    SetLastError(error);
    return FALSE;
}

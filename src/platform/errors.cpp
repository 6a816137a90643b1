// SPDX-License-Identifier: Apache-2.0
// POSIX errno values as the Windows error values callers of the platform interfaces test for.
#include <cerrno>

#include "platform/types.h"

// Several errno values share one result, so the mapping cannot be reversed: EROFS and EBUSY both
// give ERROR_ACCESS_DENIED.
DWORD win32_error_from_errno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        // Cannot tell a missing file from a missing folder; CreateDirectoryA tests ENOENT itself
        // to report ERROR_PATH_NOT_FOUND.
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case EBUSY:
        case ETXTBSY:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
        case ENOTEMPTY:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
        case EFAULT:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EIO:
            return ERROR_WRITE_FAULT;
        case ENOSYS:
        // On Linux ENOTSUP equals EOPNOTSUPP, so a separate case for it would not compile.
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        // An unlisted errno still reads as a failure, never as ERROR_SUCCESS.
        default:
            return ERROR_GEN_FAILURE;
    }
}

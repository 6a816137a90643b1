// SPDX-License-Identifier: Apache-2.0
#include "platform/last_error.h"

namespace {
thread_local unsigned int last_error_value = 0;
}

extern "C" VTAPA_API unsigned int GetLastError(void) noexcept {
    // Reading leaves the code in place.
    return last_error_value;
}

extern "C" VTAPA_API void SetLastError(unsigned int code) noexcept {
    last_error_value = code;
}

// SPDX-License-Identifier: Apache-2.0
// The twelve exports of libvtapa.so. Each is a thin, noexcept shell over the operation of
// its folder: no exception crosses the C boundary, and a failed allocation becomes the
// result the operation gives for that failure.
#include <cstring>
#include <new>

#include "exports/thread_hooks.h"
#include "identity/key_generation.h"
#include "p2g/p2g_check.h"
#include "update/update_run.h"
#include "vtapa/vtapa.h"
#include "wapa/authentication.h"
#include "wapa/registration.h"

extern "C" {

// The record is returned by value, so the host has nothing to free and no initialisation is needed
// first.
VTAPA_API KTApaVersionInfo VTAPA_CALL KTApaVersion(void) noexcept {
    KTApaVersionInfo info;
    // Clears the whole record, so the bytes behind the two short texts reach the host as zeros,
    // not as leftover stack contents.
    std::memset(&info, 0, sizeof info);
    // sizeof a literal counts its NUL: 8 bytes here and 6 for the name, so both texts arrive
    // terminated.
    std::memcpy(info.version, "1.0.0.5", sizeof "1.0.0.5");
    std::memcpy(info.name, "KTApa", sizeof "KTApa");
    return info;
}

VTAPA_API int VTAPA_CALL KTApaThreadInit(void) noexcept {
    try {
        return vtapa::thread_init();
    } catch (...) {
        return -1;
    }
}

// Has no handler: an exception leaving a noexcept function would end the process, so thread_clean
// must not throw.
VTAPA_API void VTAPA_CALL KTApaThreadClean(void) noexcept {
    vtapa::thread_clean();
}

VTAPA_API void VTAPA_CALL KTApaThreadFree(void) noexcept {
    vtapa::thread_free();
}

VTAPA_API int VTAPA_CALL KTApaGenerate(void) noexcept {
    try {
        return vtapa::ktapa_generate();
    } catch (...) {
        return -1;
    }
}

VTAPA_API int VTAPA_CALL KTApaRegister2(const char* url, char* out1, char* out2) noexcept {
    try {
        return vtapa::ktapa_register(url, out1, out2);
    } catch (...) {
        return -1;
    }
}

// Relies on KTApaRegister2 for the exception barrier; the null outputs are passed on to the
// operation.
VTAPA_API int VTAPA_CALL KTApaRegister(const char* url) noexcept {
    return KTApaRegister2(url, nullptr, nullptr);
}

VTAPA_API int VTAPA_CALL KTApaAuthenticate2(const char* url, char* out1, char* out2) noexcept {
    try {
        return vtapa::ktapa_authenticate(url, out1, out2);
    } catch (...) {
        return -1;
    }
}

VTAPA_API int VTAPA_CALL KTApaAuthenticate(const char* url) noexcept {
    return KTApaAuthenticate2(url, nullptr, nullptr);
}

VTAPA_API int VTAPA_CALL KTP2GAuthenticate2(const char* url, char* out1, char* out2) noexcept {
    try {
        return vtapa::ktp2g_authenticate(url, out1, out2);
    } catch (...) {
        // Gives 0 where the other handlers give -1, so a host cannot test this export for -1
        // alone.
        return 0;
    }
}

VTAPA_API int VTAPA_CALL KTP2GAuthenticate(const char* url) noexcept {
    return KTP2GAuthenticate2(url, nullptr, nullptr);
}

VTAPA_API int VTAPA_CALL KTApaUpdate(void) noexcept {
    try {
        return vtapa::ktapa_update();
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

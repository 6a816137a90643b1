// SPDX-License-Identifier: Apache-2.0
/*
 * vtapa: site authentication for the Vantorell anti-phishing client.
 *
 * The library tells its host whether the site behind a URL is the genuine site of a
 * participating organisation at which this client registered, and keeps the data it needs
 * for that up to date. Every function runs to completion on the caller's thread and
 * returns a plain integer; on many failures it also leaves an error code 0xC002xxxx in the
 * thread's last-error value, read with GetLastError(). No function clears that value on
 * success.
 *
 * Output buffers of the functions whose names end in 2: out1 holds at least 1024 bytes
 * (site identifier), out2 at least 4096 bytes (site information); either may be NULL.
 */
#ifndef VTAPA_H
#define VTAPA_H

#include "vtapa/codes.h"

#if defined(_WIN32) && !defined(_WIN64)
#define VTAPA_CALL __cdecl
#else
#define VTAPA_CALL
#endif

#if defined(_WIN32)
#define VTAPA_API __declspec(dllexport)
#else
#define VTAPA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VTAPA_NOEXCEPT noexcept
#else
#define VTAPA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version record: "1.0.0.5" and "KTApa", each NUL-terminated in 32 zeroed bytes. */
typedef struct KTApaVersionInfo {
    char version[32];
    char name[32];
} KTApaVersionInfo;

VTAPA_API KTApaVersionInfo VTAPA_CALL KTApaVersion(void) VTAPA_NOEXCEPT;

/* Thread-safety hooks of the cryptographic library: Init once before several threads use
 * the library (0 or -1), Free on each such thread before it ends, Clean once at the end. */
VTAPA_API int VTAPA_CALL KTApaThreadInit(void) VTAPA_NOEXCEPT;
VTAPA_API void VTAPA_CALL KTApaThreadClean(void) VTAPA_NOEXCEPT;
VTAPA_API void VTAPA_CALL KTApaThreadFree(void) VTAPA_NOEXCEPT;

/* Creates this client's identity: key pair, store mask, site records. 0 or -1. */
VTAPA_API int VTAPA_CALL KTApaGenerate(void) VTAPA_NOEXCEPT;

/* Registers this client at the site of url. 0 registered, -1 failure. */
VTAPA_API int VTAPA_CALL KTApaRegister2(const char* url, char* out1, char* out2) VTAPA_NOEXCEPT;
VTAPA_API int VTAPA_CALL KTApaRegister(const char* url) VTAPA_NOEXCEPT;

/* 1 authenticated, 2 not registered, 3 mismatch, 0 not taking part or declined, -1 failure. */
VTAPA_API int VTAPA_CALL KTApaAuthenticate2(const char* url, char* out1, char* out2) VTAPA_NOEXCEPT;
VTAPA_API int VTAPA_CALL KTApaAuthenticate(const char* url) VTAPA_NOEXCEPT;

/* Page check: 1 passes, 0 does not pass or does not apply, -1 no data folder. */
VTAPA_API int VTAPA_CALL KTP2GAuthenticate2(const char* url, char* out1, char* out2) VTAPA_NOEXCEPT;
VTAPA_API int VTAPA_CALL KTP2GAuthenticate(const char* url) VTAPA_NOEXCEPT;

/* Fetches and installs newer data files from the update servers. 0 or -1. */
VTAPA_API int VTAPA_CALL KTApaUpdate(void) VTAPA_NOEXCEPT;

#ifndef _WIN32
/* The thread's last-error value, as on Windows. */
VTAPA_API unsigned int GetLastError(void) VTAPA_NOEXCEPT;
VTAPA_API void SetLastError(unsigned int code) VTAPA_NOEXCEPT;
#endif

#ifdef __cplusplus
}
#endif

#endif /* VTAPA_H */

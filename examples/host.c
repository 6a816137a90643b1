// SPDX-License-Identifier: Apache-2.0
/*
 * A minimal host of libvtapa: authenticates the site behind a URL and prints the verdict.
 *
 *   cc host.c $(pkg-config --cflags --libs vtapa) -o host
 *   ./host http://bank.example/login
 *
 * Exit status: 0 authenticated, 1 any other verdict, 2 usage error.
 *
 * On Windows (vtapa.dll, linked through vtapa.lib) the host starts WinSock, which the
 * library uses and leaves to its host.
 */
#ifdef _WIN32
/* winsock2.h before windows.h, which would otherwise bring the old winsock.h. */
#include <winsock2.h>

#include <windows.h>
#endif
#include <stdio.h>
#include <vtapa/vtapa.h>

static const char* verdict(int result) {
    switch (result) {
        case VTAPA_AUTH_AUTHENTICATED:
            return "authenticated (VTAPA_AUTH_AUTHENTICATED)";
        case VTAPA_AUTH_NOT_REGISTERED:
            return "not registered (VTAPA_AUTH_NOT_REGISTERED)";
        case VTAPA_AUTH_MISMATCH:
            return "mismatch (VTAPA_AUTH_MISMATCH)";
        case VTAPA_AUTH_NOT_TAKING_PART:
            return "not taking part (VTAPA_AUTH_NOT_TAKING_PART)";
        case VTAPA_FAILED:
            return "failed (VTAPA_FAILED)";
        default:
            return "unknown result";
    }
}

int main(int argc, char** argv) {
    char site_identifier[1024] = "";
    char site_information[4096] = "";
    unsigned int code;
    int result;

    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    }
#endif
    /* No export clears the last-error value on success: clear it first. */
    SetLastError(0);
    result = KTApaAuthenticate2(argv[1], site_identifier, site_information);
    code = GetLastError();

    printf("%s: %s\n", argv[1], verdict(result));
    if (result == VTAPA_FAILED && code != 0) printf("error code: 0x%08X\n", code);
    if (site_identifier[0] != '\0') printf("site identifier: %s\n", site_identifier);
    return result == VTAPA_AUTH_AUTHENTICATED ? 0 : 1;
}

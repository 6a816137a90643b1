// SPDX-License-Identifier: Apache-2.0
/* A Windows host driving vtapa.dll through its import library, one operation a run, as the
 * end-to-end test of tests/windows/end_to_end.sh asks:
 *
 *   client_host.exe generate | update | register URL | auth URL | p2g URL | threads N URL
 *
 * Prints "result R code 0xC..." (the export's result and the thread's last-error value, 0
 * when none was left) and, for the operations on a URL, the site identifier. threads runs
 * N threads that each authenticate URL once between KTApaThreadInit and KTApaThreadClean,
 * and prints the results in thread order. WinSock is the host's to start, as on Windows. */
/* winsock2.h before windows.h, which would otherwise bring the old winsock.h. */
#include <winsock2.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtapa/vtapa.h"

#define kMaxThreads 32

struct Job {
    const char* url;
    int result;
};

static DWORD WINAPI authenticate_once(LPVOID arg) {
    struct Job* job = (struct Job*)arg;
    job->result = KTApaAuthenticate(job->url);
    KTApaThreadFree();
    return 0;
}

static int run_threads(int n, const char* url) {
    struct Job jobs[kMaxThreads];
    HANDLE threads[kMaxThreads];
    if (n < 1 || n > kMaxThreads) return 2;
    if (KTApaThreadInit() != 0) return 1;
    for (int i = 0; i < n; ++i) {
        jobs[i].url = url;
        jobs[i].result = -99;
        threads[i] = CreateThread(NULL, 0, authenticate_once, &jobs[i], 0, NULL);
        if (threads[i] == NULL) return 1;
    }
    WaitForMultipleObjects((DWORD)n, threads, TRUE, INFINITE);
    for (int i = 0; i < n; ++i) CloseHandle(threads[i]);
    KTApaThreadClean();
    printf("results");
    for (int i = 0; i < n; ++i) printf(" %d", jobs[i].result);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    WSADATA wsa;
    char site_identifier[1024] = "";
    char site_information[4096] = "";
    const char* op = argc > 1 ? argv[1] : "";
    int result;

    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    SetLastError(0);
    if (strcmp(op, "generate") == 0 && argc == 2) {
        result = KTApaGenerate();
    } else if (strcmp(op, "update") == 0 && argc == 2) {
        result = KTApaUpdate();
    } else if (strcmp(op, "register") == 0 && argc == 3) {
        result = KTApaRegister2(argv[2], site_identifier, site_information);
    } else if (strcmp(op, "auth") == 0 && argc == 3) {
        result = KTApaAuthenticate2(argv[2], site_identifier, site_information);
    } else if (strcmp(op, "p2g") == 0 && argc == 3) {
        result = KTP2GAuthenticate2(argv[2], site_identifier, site_information);
    } else if (strcmp(op, "threads") == 0 && argc == 4) {
        return run_threads(atoi(argv[2]), argv[3]);
    } else {
        fprintf(stderr,
                "usage: client_host generate|update|register URL|auth URL|p2g URL|"
                "threads N URL\n");
        return 2;
    }
    printf("result %d code 0x%08lX\n", result, (unsigned long)GetLastError());
    if (site_identifier[0] != '\0') printf("site identifier: %s\n", site_identifier);
    WSACleanup();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* A host written in C: the public header compiles as C and the exports link. */
#include <stdio.h>
#include <string.h>

#include "vtapa/vtapa.h"

int main(void) {
    KTApaVersionInfo info = KTApaVersion();
    if (strcmp(info.version, "1.0.0.5") != 0 || strcmp(info.name, "KTApa") != 0) {
        fprintf(stderr, "unexpected version record\n");
        return 1;
    }
    SetLastError(0xC00201F5u);
    if (GetLastError() != 0xC00201F5u) {
        fprintf(stderr, "last-error value not kept\n");
        return 1;
    }
    printf("C host: %s %s\n", info.name, info.version);
    return 0;
}

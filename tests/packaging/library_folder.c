// SPDX-License-Identifier: Apache-2.0
/* Prints the folder the installed library makes current in KTApaUpdate: its library folder. */
#include <stdio.h>
#include <unistd.h>
#include <vtapa/vtapa.h>

int main(void) {
    char folder[4096];
    KTApaUpdate();
    if (!getcwd(folder, sizeof folder)) return 1;
    printf("%s\n", folder);
    return 0;
}

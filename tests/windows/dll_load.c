// SPDX-License-Identifier: Apache-2.0
/* A Windows host's first look at vtapa.dll: it loads by path, its twelve exports are found
 * by their bare names (and by no decorated one), each takes its arguments as __cdecl does
 * (the caller removes them), KTApaVersion returns its 64-byte record through the hidden
 * pointer as 32-bit Windows compilers expect, and the file's version resource reads 1.0.0.5.
 *
 *   dll_load.exe PATH-OF-vtapa.dll */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "vtapa/vtapa.h"

static int failures;

static void check(int ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* probe_call(fn, arg, &moved): pushes arg, calls fn, removes arg as a __cdecl caller does and
 * stores how far the stack pointer moved overall: 0 when fn left the argument to its caller,
 * 4 when fn removed it itself (__stdcall, or a callee-popped hidden pointer). Returns eax. */
unsigned probe_call(void* fn, void* arg, int* moved);
__asm__(
    ".text\n"
    ".globl _probe_call\n"
    "_probe_call:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl %esp, %ebx\n"
    "    pushl 12(%ebp)\n"
    "    call *8(%ebp)\n"
    "    addl $4, %esp\n"
    "    movl %esp, %ecx\n"
    "    subl %ebx, %ecx\n"
    "    movl 16(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    movl %ebx, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

static const char* const kExports[12] = {
    "KTApaVersion",      "KTApaThreadInit",    "KTApaThreadClean",  "KTApaThreadFree",
    "KTApaGenerate",     "KTApaRegister2",     "KTApaRegister",     "KTApaAuthenticate2",
    "KTApaAuthenticate", "KTP2GAuthenticate2", "KTP2GAuthenticate", "KTApaUpdate"};

int main(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: dll_load PATH-OF-vtapa.dll\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        printf("FAIL: LoadLibraryA(%s): error %lu\n", argv[1], GetLastError());
        return 1;
    }

    for (int i = 0; i < 12; ++i) {
        char what[96];
        snprintf(what, sizeof what, "export %s by name", kExports[i]);
        check(GetProcAddress(dll, kExports[i]) != NULL, what);
    }
    /* Decorations a __stdcall or a C++ export would carry. */
    static const char* const kDecorated[] = {"_KTApaVersion", "KTApaAuthenticate@4",
                                             "_KTApaAuthenticate@4", "KTApaVersion@0"};
    for (int i = 0; i < 4; ++i) {
        char what[96];
        snprintf(what, sizeof what, "no export named %s", kDecorated[i]);
        check(GetProcAddress(dll, kDecorated[i]) == NULL, what);
    }

    /* The record through the hidden pointer, the pointer left for the caller to remove. */
    KTApaVersionInfo info;
    memset(&info, 0x5A, sizeof info);
    int moved = -1;
    unsigned returned = probe_call((void*)GetProcAddress(dll, "KTApaVersion"), &info, &moved);
    check(moved == 0, "KTApaVersion leaves the hidden pointer to its caller");
    check(returned == (unsigned)(UINT_PTR)&info, "KTApaVersion returns the record's address");
    check(sizeof info == 64, "the record is 64 bytes");
    check(strcmp(info.version, "1.0.0.5") == 0, "the record's version is 1.0.0.5");
    check(strcmp(info.name, "KTApa") == 0, "the record's name is KTApa");
    int zeros = 1;
    for (size_t i = sizeof "1.0.0.5"; i < sizeof info.version; ++i) zeros &= info.version[i] == 0;
    for (size_t i = sizeof "KTApa"; i < sizeof info.name; ++i) zeros &= info.name[i] == 0;
    check(zeros, "the record's unused bytes are zero");

    /* Exports with an argument: each returns with the argument still on the stack. */
    static const char* const kOneArgument[] = {"KTApaAuthenticate", "KTApaRegister",
                                               "KTP2GAuthenticate"};
    for (int i = 0; i < 3; ++i) {
        char what[96];
        moved = -1;
        probe_call((void*)GetProcAddress(dll, kOneArgument[i]), NULL, &moved);
        snprintf(what, sizeof what, "%s leaves its argument to its caller", kOneArgument[i]);
        check(moved == 0, what);
    }

    /* The version resource of the file the DLL was loaded from. */
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(dll, path, MAX_PATH);
    check(n > 0 && n < MAX_PATH, "GetModuleFileNameA names the DLL's file");
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    check(size > 0, "the DLL has a version resource");
    static BYTE block[4096];
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (size > 0 && size <= sizeof block && GetFileVersionInfoA(path, handle, size, block) &&
        VerQueryValueA(block, "\\", (LPVOID*)&fixed, &length) && length >= sizeof *fixed) {
        check(fixed->dwFileVersionMS == 0x00010000u && fixed->dwFileVersionLS == 0x00000005u,
              "file version 1.0.0.5");
        check(fixed->dwProductVersionMS == 0x00010000u && fixed->dwProductVersionLS == 0x00000005u,
              "product version 1.0.0.5");
    } else {
        check(0, "the version resource reads back");
    }

    check(FreeLibrary(dll) != 0, "FreeLibrary");
    if (failures == 0) printf("vtapa.dll: loads, 12 __cdecl exports, version 1.0.0.5\n");
    return failures == 0 ? 0 : 1;
}

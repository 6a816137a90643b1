#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The outside of vtapa.dll as a reader of PE files sees it: 32-bit, the twelve exports by
# their bare names and nothing else, imports from system DLLs only (the runtime is linked
# in), a version resource, and an import library and .def beside it.
#
#   dll_surface.sh DLL OBJDUMP
set -euo pipefail
dll=$1
objdump=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
headers=$("$objdump" -p "$dll")
grep -q '^architecture: i386' <<<"$("$objdump" -f "$dll")" || fail "not an i386 image"
grep -qE '^Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32 (optional header magic 0x10b)"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
          sed -nE 's/^[[:space:]]*\[ *[0-9]+\] (.*)$/\1/p' | sort)
expected=$(printf '%s\n' KTApaAuthenticate KTApaAuthenticate2 KTApaGenerate KTApaRegister \
           KTApaRegister2 KTApaThreadClean KTApaThreadFree KTApaThreadInit KTApaUpdate \
           KTApaVersion KTP2GAuthenticate KTP2GAuthenticate2 | sort)
[ "$exports" = "$expected" ] || fail "exports differ:
$(diff <(echo "$expected") <(echo "$exports") || true)"

# What Windows itself provides; anything else (libstdc++-6.dll, libgcc_s_dw2-1.dll,
# libwinpthread-1.dll, libcrypto-3.dll) would have to ship beside the DLL.
system='^(ADVAPI32|CRYPT32|KERNEL32|msvcrt|SHELL32|SHLWAPI|USER32|VERSION|WININET|WS2_32|ntdll|bcrypt)\.(dll|DLL)$'
imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$headers")
[ -n "$imports" ] || fail "no import table"
while read -r name; do
    grep -qiE "$system" <<<"$name" || fail "imports $name, which is no system DLL"
done <<<"$imports"

"$objdump" -h "$dll" | grep -q ' \.rsrc ' || fail "no resource section"
dir=$(dirname "$dll")
[ -s "$dir/vtapa.lib" ] || fail "no import library vtapa.lib beside the DLL"
[ -s "$dir/vtapa.def" ] || fail "no vtapa.def beside the DLL"
echo "vtapa.dll: PE32 i386, $(wc -l <<<"$exports") exports, imports: $(tr '\n' ' ' <<<"$imports")"

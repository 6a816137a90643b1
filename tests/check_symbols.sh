#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# libvtapa.so exports the twelve functions and the two last-error functions, nothing else.
set -euo pipefail
expected="GetLastError
KTApaAuthenticate
KTApaAuthenticate2
KTApaGenerate
KTApaRegister
KTApaRegister2
KTApaThreadClean
KTApaThreadFree
KTApaThreadInit
KTApaUpdate
KTApaVersion
KTP2GAuthenticate
KTP2GAuthenticate2
SetLastError"
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWBDRVu]$/ || $2 ~ /^[A-Z]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ:"; diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "exported symbols: 14 as expected"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds vtapa.dll for 32-bit Windows with mingw-w64 (make windows): the static libcrypto and,
# for vtapa.exe's URL reading, the static libcurl first (scripts/windows-openssl.sh and
# scripts/windows-curl.sh, cached), then the configuration of cmake/windows.cmake, with its
# tests.
#
#   scripts/build-windows.sh BUILD [JOBS [LINUX_BUILD]]
#
# LINUX_BUILD is the Linux build folder whose tool serves the site side of the end-to-end
# test (tests/windows/end_to_end.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win}
jobs=${2:-$(nproc)}
linux_tool=()
if [ -n "${3:-}" ]; then
    linux_tool=(-DVTAPA_LINUX_TOOL="$(realpath -m "$3")/vtapa")
fi
openssl=$("$root/scripts/windows-openssl.sh")
curl=$("$root/scripts/windows-curl.sh")
# A folder configured with another libcrypto (an older version) is configured anew: CMake
# keeps what it found before.
cache=$build/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qxF "OPENSSL_ROOT_DIR:PATH=$openssl" "$cache"; then
    rm -rf "$cache" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    -DOPENSSL_ROOT_DIR:PATH="$openssl" -DVTAPA_CURL_ROOT:PATH="$curl" -DVTAPA_WERROR=ON \
    "${linux_tool[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package for Windows hosts, as one receives it: the files it holds, and a host built
# from its header, import library and examples/host.c alone that loads its DLL under Wine
# and gives a verdict.
#
#   zip_package.sh ZIP C_COMPILER WINE_RUNNER PREFIX
set -uo pipefail
zip=$1
cc=$2
wine_run=$3
prefix=$4
work=$(mktemp -d /tmp/vtapa-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
(cd "$work" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
root=$work/$(basename "$zip" .zip)
expected="LICENSE README.txt examples/host.c include/vtapa/codes.h include/vtapa/vtapa.h vtapa.def
vtapa.dll vtapa.exe vtapa.lib"
found=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
# shellcheck disable=SC2086  # the lists compare word by word
[ "$(echo $found)" = "$(echo $expected)" ] || fail "the package holds: $found"

(cd "$root" && "$cc" -std=c99 -Wall -Wextra -Werror examples/host.c -Iinclude vtapa.lib -lws2_32 \
    -o host.exe) || fail "examples/host.c does not build from the package"
out=$("$wine_run" "$prefix" "$root/host.exe" http://bank.example/ 2>&1 | tr -d '\r')
status=$?
# No data folder for the package's DLL in this prefix: a verdict, not a load failure.
[ $status -eq 1 ] && grep -q '^http://bank.example/: ' <<<"$out" ||
    fail "host.exe from the package gave $status: $out"
version=$("$wine_run" "$prefix" "$root/vtapa.exe" --version 2>&1 | tr -d '\r')
[ "$version" = "vtapa 1.0.0.5 (library KTApa 1.0.0.5)" ] || fail "vtapa.exe --version: $version"
echo "$(basename "$zip"): $(wc -w <<<"$found") files; its host says: $(head -1 <<<"$out")"

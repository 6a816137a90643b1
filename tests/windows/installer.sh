#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The per-user installer under Wine: nothing of it before, its files, its entry under the
# user's installed programs, the browser host registered (each browser's key naming a
# manifest that names the installed vtapa.exe) and a working vtapa.exe after a silent install,
# and nothing left of any after the silent uninstall (the uninstaller runs from a copy of
# itself, so the test waits for the folder to go).
#
#   installer.sh SETUP_EXE WINE_RUNNER PREFIX
set -uo pipefail
setup=$1
runner=$2
prefix=$3
run() { "$runner" "$prefix" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelmont Vantorell vtapa'
local_appdata=$(run cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
[ -n "$local_appdata" ] || fail "no %LOCALAPPDATA% in the prefix"
folder=$(run winepath -u "$local_appdata\\Programs\\Kestrelmont\\Vantorell" 2>/dev/null | tr -d '\r')
folder=${folder%/}
files="LICENSE README.txt examples/host.c include/vtapa/codes.h include/vtapa/vtapa.h uninstall.exe
vtapa.def vtapa.dll vtapa.exe vtapa.lib"
registered() { run reg query "$key" /v DisplayVersion >/dev/null 2>&1; }
browser_keys=('HKCU\Software\Chromium\NativeMessagingHosts\com.kestrelmont.vtapa'
              'HKCU\Software\Google\Chrome\NativeMessagingHosts\com.kestrelmont.vtapa'
              'HKCU\Software\Mozilla\NativeMessagingHosts\com.kestrelmont.vtapa')
# The manifest a browser's key names, as a Unix path; empty without the key.
manifest_of() {
    local named
    named=$(run reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p')
    [ -n "$named" ] && run winepath -u "$named" 2>/dev/null | tr -d '\r'
}

[ ! -e "$folder" ] || fail "$folder is there before the install"
registered && fail "the uninstall entry is there before the install"
for browser_key in "${browser_keys[@]}"; do
    [ -z "$(manifest_of "$browser_key")" ] || fail "$browser_key is there before the install"
done

run "$(run winepath -w "$setup" | tr -d '\r')" /S || fail "the installer failed"
found=$(cd "$folder" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
# shellcheck disable=SC2086  # the lists compare word by word
[ "$(echo $found)" = "$(echo $files)" ] || fail "installed: $found"
version=$(run reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $3}')
[ "$version" = "1.0.0.5" ] || fail "the uninstall entry says version '$version'"
said=$(run "$folder/vtapa.exe" --version 2>&1 | tr -d '\r')
[ "$said" = "vtapa 1.0.0.5 (library KTApa 1.0.0.5)" ] || fail "the installed vtapa.exe says: $said"
program=$(run winepath -w "$folder/vtapa.exe" 2>/dev/null | tr -d '\r')
manifests=()
for browser_key in "${browser_keys[@]}"; do
    manifest=$(manifest_of "$browser_key")
    [ -n "$manifest" ] && grep -qF "\"path\": \"${program//\\/\\\\}\"" "$manifest" ||
        fail "after the install, $browser_key names no manifest of $program (${manifest:-no key})"
    manifests+=("$manifest")
done

run "$folder/uninstall.exe" /S || fail "the uninstaller failed"
for _ in $(seq 300); do
    [ -e "$folder" ] || break
    sleep 0.1
done
[ ! -e "$folder" ] || fail "left after the uninstall: $(cd "$folder" && find . | tr '\n' ' ')"
[ ! -e "$(dirname "$folder")" ] || fail "the empty Kestrelmont folder is left"
registered && fail "the uninstall entry is left"
for browser_key in "${browser_keys[@]}"; do
    [ -z "$(manifest_of "$browser_key")" ] || fail "$browser_key is left after the uninstall"
done
for manifest in "${manifests[@]}"; do
    [ ! -e "$manifest" ] || fail "$manifest is left after the uninstall"
done
echo "installer: 10 files, the uninstall entry and the browser host's 3 keys and manifests, all"\
    "gone again after the uninstall"

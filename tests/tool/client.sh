#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The client commands as a person meets them: the versions, what a missing identity, a
# damaged hive and a failing generate say, texts from data files in JSON and on the
# terminal, and the note on a missing "sudatprk.ktd".
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder client
site_id='{11111111-AAAA-4BBB-8CCC-111111111111}'

# Versions: the tool's and the library's.
expect 0 --version
[[ $out =~ ^vtapa\ [0-9]+(\.[0-9]+)*\ \(library\ KTApa\ 1\.0\.0\.5\)$ ]] || fail "--version: $out"
expect 2 --version extra

# Before the first generate: the data folder is named and the way out given.
no_identity="this client has no identity yet in $data: run \`vtapa generate\`"
expect 1 auth http://localhost/
[ "$out" = "failed: $no_identity" ] || fail "auth without identity: $out"
expect 1 register --json http://localhost/
[[ $out == *"\"error_meaning\":\"$no_identity\""* ]] || fail "register --json: $out"

# A failing generate names its step and the file or folder in the way.
touch "$work/a-file"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\ngarbage\r\n' \
    >"$work/damaged.reg"
cp "$work/damaged.reg" "$work/damaged.before"
generate_cases=(
    "APPDATA=$work/a-file|finding the data folder"
    "VTAPA_HKCU=$work/a-file/hkcu.reg|removing the old store mask \"cache\": the registry hive $work/a-file/hkcu.reg cannot be reached"
    "VTAPA_HKCU=$work/damaged.reg|removing the old store mask \"cache\": the registry hive $work/damaged.reg is damaged"
)
for c in "${generate_cases[@]}"; do
    setting=${c%%|*}
    out=$(env "$setting" "$tool" generate)
    [ $? -eq 1 ] || fail "generate with $setting did not fail"
    [[ $out == *"failed at: ${c#*|}"* ]] || fail "generate with $setting: $out"
done
cmp -s "$work/damaged.reg" "$work/damaged.before" || fail "generate rewrote the damaged hive"
mkdir -p "${data}edatpuk.ktd"
expect 1 generate --json
[[ $out == *"\"error_meaning\":\"failed at: writing the key files: ${data}edatpuk.ktd is not a regular file"* ]] ||
    fail "generate over a folder: $out"
rmdir "${data}edatpuk.ktd"
expect 0 generate

# The store mask lost from a damaged hive: the hive is named, not the mask alone.
cp "$VTAPA_HKCU" "$work/good.reg"
sed -i 's/^"cache"=.*/"cache"=broken/' "$VTAPA_HKCU"
expect 1 auth http://localhost/
[[ $out == "failed: the registry hive $VTAPA_HKCU is damaged"* ]] || fail "damaged hive: $out"
cp "$work/good.reg" "$VTAPA_HKCU"

# Texts of a data file: UTF-8 stays as it is, a byte that is not UTF-8 is taken as Latin-1
# in JSON, and neither reaches the terminal as a control character.
key=$("$tool" site keygen -o site.pem)
printf '%s %s Cr\xc3\xa9dit_\xe9t\xe9\x9b\xc2\x9b 1 127.0.0.0 255.0.0.0 1 localhost\n' \
    "$site_id" "$key" >directory.txt
expect 0 pack directory directory.txt -o "${data}sudatpuk.ktd"
expect 0 pack version 0x01021001 -o "${data}kt.ini"
expect 1 auth --json http://localhost/
[[ $out == *$'"site_information":"Cr\xc3\xa9dit_\xc3\xa9t\xc3\xa9\xef\xbf\xbd\xc2\x9b"}' ]] ||
    fail "JSON site information: $(printf '%s' "$out" | od -An -c | tail -3)"
[[ $out == *'"error_name":"AUTH_CONNECT"'* ]] || fail "auth --json without a server: $out"
expect 1 auth http://localhost/
[[ $out == *$'\nsite information: Cr\xc3\xa9dit_?t???' ]] || fail "terminal text: $out"

# Without "sudatprk.ktd" no server can prove itself: said on standard error, once a site
# is found.
[[ $err == *"\"sudatprk.ktd\" is missing from $data"* ]] || fail "no note on sudatprk.ktd: $err"
head -c 100 /dev/zero >"${data}sudatprk.ktd"
expect 1 auth http://localhost/
[[ $err == *"\"sudatprk.ktd\" in $data is too short or too long"* ]] || fail "short sudatprk: $err"
expect 0 pack sudatprk -o "${data}sudatprk.ktd"
expect 1 auth http://localhost/
[[ $err == *sudatprk* ]] && fail "a note with a usable sudatprk.ktd: $err"
expect 1 auth http://unlisted.test/
[ -z "$err" ] || fail "a note for a site in no directory: $err"

finish client.sh

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vtapa reg: the commands, their exit statuses, and a hive file the registry editor would
# import (REGEDIT4 text, CRLF lines, regedit's value notations).
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder reg

# Every line of a REGEDIT4 export: the header, blank lines, keys, values in the four
# notations, and continuations of wrapped hex lines.
check_regedit4() {
    local file=$1 n=0 continued=0 line
    [ "$(head -c 10 "$file" | od -An -c | tr -s ' ')" = " R E G E D I T 4 \r \n" ] ||
        fail "$file does not start with REGEDIT4 and CRLF"
    [ "$(tail -c 4 "$file" | od -An -c | tr -s ' ')" = " \r \n \r \n" ] ||
        fail "$file does not end with a blank line"
    [ "$(grep -c $'\r$' "$file")" -eq "$(wc -l <"$file")" ] || fail "$file has lines without CR"
    local str='"([^"\\]|\\\\|\\")*"'
    local bytes='[0-9a-f]{2}(,[0-9a-f]{2})*'
    while IFS= read -r line; do
        line=${line%$'\r'}
        n=$((n + 1))
        [ ${#line} -le 80 ] || fail "line $n is longer than 80 characters"
        if [ $continued -eq 1 ]; then
            [[ $line =~ ^"  "$bytes(,\\)?$ ]] || fail "line $n is no continuation: $line"
        elif [ $n -eq 1 ]; then
            [ "$line" = REGEDIT4 ] || fail "line 1 is $line"
        elif [ -z "$line" ] || [[ $line =~ ^\[HKEY_CURRENT_USER(\\[^]\\]+)*\]$ ]]; then
            :
        elif [[ $line =~ ^($str|@)=($str|dword:[0-9a-f]{8}|hex(\([0-9a-f]+\))?:($bytes(,\\)?)?)$ ]]; then
            :
        else
            fail "line $n is no REGEDIT4 line: $line"
        fi
        [[ $line == *\\ && $line != *\" ]] && continued=1 || continued=0
    done <"$file"
    [ $continued -eq 0 ] || fail "$file ends inside a wrapped value"
}

# Help lists every form.
expect 0 reg --help
for form in "reg list" "reg get NAME" "reg set NAME dword N" "reg set NAME hex" \
    "reg set NAME string TEXT" "reg delete NAME"; do
    [[ $out == *"vtapa $form"* ]] || fail "--help does not show: vtapa $form"
done

# Set the three types; list and get print REGEDIT4 notation.
expect 0 reg set flags dword 0x2141
expect 0 reg set count dword 10
expect 0 reg set cache hex 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff
expect 0 reg set name string 'say "hi" \ bye'
expect 0 reg list
want='"flags"=dword:00002141
"count"=dword:0000000a
"cache"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,\
  66,77,88,99,aa,bb,cc,dd,ee,ff
"name"="say \"hi\" \\ bye"'
[ "$out" = "$want" ] || fail "list printed:
$out"
expect 0 reg get FLAGS
[ "$out" = '"flags"=dword:00002141' ] || fail "get FLAGS printed $out"
expect 0 reg set count dword 4294967295
expect 0 reg get count
[ "$out" = '"count"=dword:ffffffff' ] || fail "get count printed $out"
expect 0 reg set empty hex ""
expect 0 reg get empty
[ "$out" = '"empty"=hex:' ] || fail "get empty printed $out"
check_regedit4 "$VTAPA_HKCU"
grep -q $'^\\[HKEY_CURRENT_USER\\\\Software\\\\Kestrelmont\\\\Vantorell\\]\r$' "$VTAPA_HKCU" ||
    fail "the library's key is not in the hive"

# Delete; missing values fail with 1 and say which.
expect 0 reg delete count
expect 1 reg get count
[[ $err == *'"count"'* ]] || fail "the error does not name the value: $err"
expect 1 reg delete count

# Usage errors name what is wrong.
for args in "reg" "reg frob" "reg get" "reg list extra" "reg set x dword" \
    "reg set x dword 4294967296" "reg set x dword -1" "reg set x dword 0xz" "reg set x dword 1e3" \
    "reg set x hex abc" "reg set x hex 0g" "reg set x float 1" "reg delete"; do
    # shellcheck disable=SC2086
    expect 2 $args
    [ -n "$err" ] || fail "vtapa $args says nothing"
done
[[ $(
    "$tool" reg set x dword 4294967296 2>&1
) == *4294967296* ]] || fail "the error does not show the bad number"

# A value is checked against the setting of its name: stored in any case, with a note when
# the library would not read it in that form.
notes=(
    "msgmask hex 00112233445566778899aabbccddeeff|"
    "msgmask string 0011|reads \"msgmask\" (the message mask) only as hex of 16 bytes: this value is stored but not read, and the built-in one applies"
    "DATAKEY hex 0011|reads \"datakey\" (the data-file key) only as hex of 56 bytes"
    "intrakeytext string Deploy-Text|"
    "intrakeytext string Deploy|only as a string of 11 characters"
    "cache hex 0011|a value of 2 bytes fills only the first of them, so the private key will not open"
    "cache dword 1|reads \"cache\" (the store mask) only as hex of 16 bytes: this value is stored but not read"
    "flags_m dword 1|"
    "flags_m string 1|reads \"flags_m\" (bit 0: the proxy path on a LAN) only as a dword"
    "staledays dword 14|"
    "staledays string 14|only as a dword"
    "updatesignkey string /srv/keys/update.pem|"
    "chache hex 00|the library reads no value named \"chache\" (it reads \"cache\","
)
for c in "${notes[@]}"; do
    args=${c%%|*} note=${c#*|}
    # shellcheck disable=SC2086
    expect 0 reg set $args
    if [ -z "$note" ]; then
        [ -z "$err" ] || fail "reg set $args noted: $err"
    else
        [[ $err == "vtapa reg: note: "*"$note"* ]] || fail "reg set $args noted: $err"
    fi
    expect 0 reg get "${args%% *}"
done

# Keys and values the library does not use survive an edit; the text stays importable.
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n"multi"=hex(7):61,00,00,00\r\n@="d"\r\n\r\n' \
    >"$VTAPA_HKCU"
expect 0 reg set flags dword 1
grep -q $'^"multi"=hex(7):61,00,00,00\r$' "$VTAPA_HKCU" || fail "the other key's value was lost"
grep -q $'^@="d"\r$' "$VTAPA_HKCU" || fail "the other key's default value was lost"
check_regedit4 "$VTAPA_HKCU"

# A hive that cannot be read in full is left as it is.
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n"a"=dword:00000001\r\ngarbage\r\n' \
    >"$VTAPA_HKCU"
cp "$VTAPA_HKCU" "$work/before"
expect 1 reg set b dword 2
[[ $err == *"left unchanged"* ]] || fail "the error does not say the hive was kept: $err"
cmp -s "$VTAPA_HKCU" "$work/before" || fail "the unreadable hive was rewritten"
expect 0 reg get a
[ "$out" = '"a"=dword:00000001' ] || fail "what parsed is not readable: $out"
[[ $err == *"note: the registry hive $VTAPA_HKCU is damaged"* ]] || fail "no note on the damaged hive: $err"

finish reg.sh

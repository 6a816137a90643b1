#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vtapa pack and vtapa unpack: every kind of file made, then read back; records that would
# not read back, and bad arguments, are refused; a deployment's own keys are used.
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder pack

g1='{11111111-AAAA-4BBB-8CCC-111111111111}'
g2='{22222222-aaaa-4bbb-8ccc-222222222222}'
# Server keys as the directory holds them: the Base64 text of a public key blob.
k1=$("$tool" site keygen -o site1.pem)
k2=$("$tool" site keygen -o site2.pem)

# Records as an operator writes them: comments, blank lines, runs of blanks and tabs. The
# unpacked text has one blank between tokens.
cat >records.txt <<EOF
# public directory, without site information
$g1   $k1	1 10.0.0.0 255.0.0.0 1 shop.example

$g2 $k2 2 192.0.2.0 255.255.255.0 198.51.100.0 255.255.255.0 2 a.example b.example
EOF
want="$g1 $k1 1 10.0.0.0 255.0.0.0 1 shop.example
$g2 $k2 2 192.0.2.0 255.255.255.0 198.51.100.0 255.255.255.0 2 a.example b.example"

for form in --masked --encrypted; do
    expect 0 pack directory $form records.txt -o sudatpuk.ktd
    expect 0 unpack sudatpuk.ktd
    [ "$out" = "$want" ] || fail "directory $form does not read back: $out"
done
# Encrypted is the default; the two forms differ on disk.
expect 0 pack directory records.txt -o enc.ktd
expect 0 pack directory --masked records.txt -o masked.ktd
cmp -s enc.ktd masked.ktd && fail "the masked and encrypted files are the same"
[ $(($(stat -c %s enc.ktd) % 8)) -eq 0 ] || fail "the encrypted file is not whole blocks"
grep -q shop.example enc.ktd masked.ktd && fail "a host name stands in clear in a file"

# Records with site information, from standard input; an intranet directory.
printf '%s %s Corp-Info 1 10.0.0.0 255.0.0.0 1 intra.corp\n' "$g1" "$k1" >intranet.txt
expect 0 pack intranet - -o 0a1b2c3d.ktd <intranet.txt
expect 0 unpack 0a1b2c3d.ktd
[ "$out" = "$(cat intranet.txt)" ] || fail "intranet directory does not read back: $out"
expect 2 pack intranet --masked intranet.txt -o x.ktd

printf '%s F Shop-Info 1 0.0.0.0 0.0.0.0 2 http://h.example/shop https://h.example/\n' "$g2" \
    >p2g.txt
expect 0 pack p2g-list --masked p2g.txt -o sudatp2g.ktd
expect 0 unpack sudatp2g.ktd
[ "$out" = "$(cat p2g.txt)" ] || fail "P2G list does not read back: $out"

# Records that would not read back as written.
bad_records=(
    "$g1 $k1 1 10.0.0.0 255.0.0.0 2 only-one-name"
    "$g1 $k1 1 10.0.0.0 1 h"
    "$g1 $k1 1 10.0.0.256 255.0.0.0 1 h"
    "$g1 $k1 0 1 h"
    "$g1 $k1 1 10.0.0.0 255.0.0.0 0"
    "{short} $k1 1 10.0.0.0 255.0.0.0 1 h"
    "$g1 $k1 1 10.0.0.0 255.0.0.0 1 h extra"
)
for r in "${bad_records[@]}"; do
    printf '%s\n' "$r" >bad.txt
    expect 1 pack directory bad.txt -o bad.ktd
    [ -e bad.ktd ] && fail "a file was written for: $r"
done
printf '%s %s 1 10.0.0.0 255.0.0.0 1 h\n%s %s I 1 10.0.0.0 255.0.0.0 1 h\n' "$g1" "$k1" "$g1" "$k1" \
    >mixed.txt
expect 1 pack directory mixed.txt -o bad.ktd
[[ $err == *"mix"* ]] || fail "mixed layouts are not named: $err"
printf '%s F I 1 0.0.0.0 0.0.0.0 1 not-a-url\n' "$g1" >bad.txt
expect 1 pack p2g-list bad.txt -o bad.ktd
printf 'x%s %s 1 10.0.0.0 255.0.0.0 1 h\n' "$g1" "$k1" >bad.txt
expect 1 pack directory --masked bad.txt -o bad.ktd
expect 1 pack directory empty-or-missing.txt -o bad.ktd
printf '%s %s 1 10.0.0.0 255.0.0.0 1 h\0 hidden\n' "$g1" "$k1" >bad.txt
expect 1 pack directory bad.txt -o bad.ktd

# A server key the library would not decode: each refused, with the line named.
keypair=$(sed -n 2p site1.pem)
for key in S0VZMQ== "${k1:4}" "${k1%?}" "$keypair" "${k1:0:8}!${k1:9}"; do
    printf '# a comment\n%s %s 1 10.0.0.0 255.0.0.0 1 h\n' "$g1" "$key" >bad.txt
    for kind in directory intranet; do
        expect 1 pack $kind bad.txt -o bad.ktd
        [[ $err == *"line 2: the server key "*" is not Base64 of a public key blob"* ]] ||
            fail "$kind with key ${key:0:12}...: $err"
    done
done
[ -e bad.ktd ] && fail "a file was written with a bad server key"

# A check table without entries would make the page check find no site.
printf '# no entries yet\n\n' >entries.txt
expect 1 pack check-table entries.txt -o sudatp2gb.ktd
[[ $err == *"holds no entries"* ]] || fail "an empty check table: $err"
[ -e sudatp2gb.ktd ] && fail "an empty check table was written"
printf '%s shop http://shop.example/p2g/ 1 1\n' "$g1" >>entries.txt
expect 0 pack check-table entries.txt -o sudatp2gb.ktd

# The intranet key file.
expect 0 pack intrakey 0A1b2C3d -o intrakey.ktd
expect 0 unpack intrakey.ktd
[[ $out == *"intranet key 0a1b2c3d"* && $out == *"0a1b2c3d.ktd"* ]] || fail "intrakey: $out"
size=$(stat -c %s intrakey.ktd)
[ "$size" -ge 2064 ] && [ "$size" -le 4096 ] || fail "intrakey.ktd is $size bytes"
cp intrakey.ktd renamed.ktd
expect 0 unpack renamed.ktd
[[ $out == *"intranet key 0a1b2c3d"* ]] || fail "a renamed key file is not recognised: $out"
expect 2 pack intrakey 0A1B2C3 -o x.ktd
expect 2 pack intrakey 0A1B2C3G -o x.ktd

# The update server list.
expect 0 pack server-config up1.example up2.example -o sudatcfg.ktd
expect 0 unpack sudatcfg.ktd
[ "$out" = $'primary up1.example 80 /serverlist/\nsecondary up2.example 80 /serverlist/' ] ||
    fail "server list: $out"
expect 0 pack server-config up1.example up2.example /p1/ /p2/ -o sudatcfg.ktd
expect 0 unpack sudatcfg.ktd
[ "$out" = $'primary up1.example 80 /p1/\nsecondary up2.example 80 /p2/' ] ||
    fail "server list with prefixes: $out"
[ "$(stat -c %s sudatcfg.ktd)" -le 511 ] || fail "sudatcfg.ktd is longer than 511 bytes"
expect 1 pack server-config "two words" up2.example -o x.ktd
expect 1 pack server-config "$(printf 'h%.0s' {1..128})" up2.example -o x.ktd
expect 2 pack server-config up1.example -o x.ktd

# Version records.
expect 0 pack version 0x01021001 -o kt.ini
[ "$(od -An -tx1 kt.ini | tr -d ' \n')" = "01100201" ] || fail "kt.ini is not little-endian"
expect 0 unpack kt.ini
[ "$out" = "version 0x01021001 (16912385)" ] || fail "version: $out"
expect 0 pack version 7 -o ktp2g.ini
[ "$(od -An -tx1 ktp2g.ini | tr -d ' \n')" = "07000000" ] || fail "decimal version: $(od -An -tx1 ktp2g.ini)"
for n in -1 0x100000000 12abc ""; do expect 2 pack version "$n" -o x.ini; done

# The server-key file: random, 256 to 8191 bytes.
expect 0 pack sudatprk -o sudatprk.ktd
expect 0 pack sudatprk -o sudatprk2.ktd
for f in sudatprk.ktd sudatprk2.ktd; do
    size=$(stat -c %s $f)
    [ "$size" -ge 256 ] && [ "$size" -le 8191 ] || fail "$f is $size bytes"
done
cmp -s sudatprk.ktd sudatprk2.ktd && fail "two server-key files are the same"

# A deployment with keys of its own: its files read back with its settings only.
expect 0 reg set datakey hex "$(printf '%02x' {1..56})"
expect 0 reg set msgmask hex 00112233445566778899aabbccddeeff
expect 0 reg set intrakeytext string Deploy-Text
for form in --masked --encrypted; do
    expect 0 pack directory $form records.txt -o own.ktd
    expect 0 unpack own.ktd
    [ "$out" = "$want" ] || fail "own keys, $form: $out"
done
expect 0 pack intrakey 01020304 -o intrakey.ktd
expect 0 pack server-config up1.example up2.example -o sudatcfg.ktd
mv "$VTAPA_HKCU" "$work/own.reg"
expect 0 unpack own.ktd
[ "$out" = "$want" ] && fail "the deployment's file reads back with the built-in key"
expect 1 unpack intrakey.ktd
expect 1 unpack sudatcfg.ktd
mv "$work/own.reg" "$VTAPA_HKCU"
expect 0 unpack intrakey.ktd
[[ $out == *"intranet key 01020304"* ]] || fail "own intranet key text: $out"

# Usage.
expect 2 pack
expect 2 pack nothing -o x
expect 2 pack directory records.txt
expect 2 pack directory --masked --encrypted records.txt -o x.ktd
expect 2 pack version 1 --bogus -o x.ini
expect 0 pack --help
[[ $out == *"server-config HOST1 HOST2"* ]] || fail "pack --help lacks the kinds"
expect 2 unpack
expect 1 unpack no-such-file.ktd
expect 0 unpack --help

finish pack.sh

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Signed updates through the tool: the operator's key and its trust-file line, the signing of
# a published folder (pack sign, pack --sign), and a client with the trust file that installs
# the signed set, refuses a tampered one, and says when its verified data are stale.
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder update-signing
server=127.0.0.2

mkdir -p bin www/serverlist offline
cp "$tool" bin/vtapa
tool=$work/bin/vtapa
pub=www/serverlist

# The key: 0600, its line "ed25519 BASE64 KEY-ID", never made over an existing one.
expect 0 site update-keygen -o offline/update.pem
line=$out
[[ $line =~ ^ed25519\ [A-Za-z0-9+/]{43}=\ [0-9a-f]{16}$ ]] || fail "trust line: $line"
[ "$(stat -c %a offline/update.pem)" = 600 ] || fail "the key is not 0600"
expect 1 site update-keygen -o offline/update.pem
[ "$(head -c 64 offline/update.pem | head -1)" = "-----BEGIN PRIVATE KEY-----" ] || fail "not PEM"

# The set, signed as it is packed and then as a whole; the sequence grows, never backwards.
printf 'version_2\r\n' >$pub/sudatlst.ktd
printf 'version_1\r\n' >$pub/ktco.ver
printf 'version_1\r\n' >$pub/sudatp2g.ver
printf 'client options\n' >$pub/ktco.ktd
printf '%s\n' "{5D3C1A2B-7E4F-4A6B-9C8D-0E1F2A3B4C5D} bankofexample http://bank.test/p2g/ 1 1" >ct.txt
printf 'p2g list\n' >$pub/sudatp2g.ktd
expect 0 pack check-table ct.txt -o $pub/sudatp2gb.ktd --sign offline/update.pem
grep -q '^sequence 1$' $pub/sudatman.ktd || fail "first signing: $(cat $pub/sudatman.ktd)"
expect 2 pack server-config a.test b.test -o bin/sudatcfg.ktd --sign offline/update.pem
[[ $err == *"is not a file the update servers publish"* ]] || fail "--sign of a list: $err"
expect 0 pack server-config $server $server -o bin/sudatcfg.ktd
printf 'directory\n' >$pub/sudatpuk.v02
expect 0 pack sign --key offline/update.pem $pub
[[ $err == *"sequence 2, 7 files, key ${line##* }"* ]] || fail "pack sign: $err"
expect 1 pack sign --key offline/update.pem --sequence 2 $pub
[ "$(cat offline/update.pem.seq)" = 2 ] || fail "the key's record: $(cat offline/update.pem.seq)"

"$tool" site web --root "$work/www" --address $server 2>>web.log &
pids+=($!)
wait_port $server 80 || fail "the update server does not listen"

# No trust file: unsigned, as ever; the manifest is never asked for.
expect 0 status
[[ $out == *"trust file: none ($work/bin/sudattrust.ktd): updates are not signed"* ]] || fail "status: $out"
expect 0 status --json
[[ $out == *'"verified_updates":null'* ]] || fail "status --json: $out"

# With the trust file the signed set goes in, and the status says from which set.
echo "$line" >bin/sudattrust.ktd
rm -rf "$data"
expect 0 update
[[ $err == *"sudatman.ktd: signed: sequence 2, signed "* ]] || fail "update: $err"
[[ $err == *"sudatpuk.v02: signed: as listed, version 0x00000002"* ]] || fail "update: $err"
expect 0 status
[[ $out == *"verified set: sequence 2, signed "* && $out == *"stale: no"* ]] || fail "status: $out"
expect 0 status --json
[[ $out == *'"verified_updates":{"trust":"keys","sequence":2,'* && $out == *'"stale":false,"since":null}'* ]] ||
    fail "status --json: $out"

# A tampered directory behind the signed manifest: refused, the installed one stays.
printf 'version_3\r\n' >$pub/sudatlst.ktd
expect 0 pack sign --key offline/update.pem $pub
printf 'attacker\n' >$pub/sudatpuk.v02
expect 1 update
[[ $err == *"sudatpuk.v02: refused: its bytes are not those the manifest lists"* ]] || fail "tampered: $err"
[ "$(cat "$data/sudatpuk.ktd")" = directory ] || fail "the tampered directory was installed"

# A limit of one day, and a set signed two days ago: stale, since then.
expect 0 reg set staledays dword 1
printf 'directory 3\n' >$pub/sudatpuk.v02
expect 0 pack sign --key offline/update.pem $pub
expect 0 update
expect 0 status
python3 - "$data/ktseq.ini" <<'PY' || fail "cannot age the record"
import struct, sys, time
p = sys.argv[1]
seq, created, verified = struct.unpack('<Qqq', open(p, 'rb').read())
open(p, 'wb').write(struct.pack('<Qqq', seq, int(time.time()) - 2 * 86400, verified))
PY
expect 1 status
[[ $out == *"stale: yes, no newer verified set since "*"(more than 1 days)"* ]] || fail "stale: $out"
expect 1 status --json
[[ $out == *'"stale_days":1,"stale":true,"since":"'* ]] || fail "stale --json: $out"

finish update_signing.sh

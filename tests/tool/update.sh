#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vtapa update tells what the run does: which server, which file, why one failed; --quiet
# silences it, and --json gives the reason of each failure. Two update servers on loopback
# addresses of the test's own network namespace.
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder update
primary=127.0.0.2
secondary=127.0.0.3

# The tool in a folder of its own: the update reads its server list beside the library.
mkdir -p bin primary/serverlist secondary/serverlist
cp "$tool" bin/vtapa
tool=$work/bin/vtapa

# Without a server list the run says where it looked.
expect 1 update
[[ $err == *"\"sudatcfg.ktd\": failed: missing from $work/bin/"* ]] || fail "no server list: $err"
expect 1 update --json
[[ $out == *"\"error_meaning\":\"servers from \\\"sudatcfg.ktd\\\": failed: missing from $work/bin/"* ]] ||
    fail "no server list, --json: $out"

# The primary has nothing; the secondary has everything.
pub=secondary/serverlist
printf 'version_1021001\r\n' >$pub/sudatlst.ktd
printf 'version_1\r\n' >$pub/ktco.ver
printf 'version_2\r\n' >$pub/sudatp2g.ver
for f in sudatpuk.v02 ktco.ktd sudatp2g.ktd sudatp2gb.ktd; do printf '%s content\n' $f >$pub/$f; done
"$tool" pack server-config $primary $secondary -o bin/sudatcfg.ktd
for server in primary secondary; do
    "$tool" site web --root "$work/$server" --address "${!server}" 2>>web.log &
    pids+=($!)
done
wait_port $primary 80 && wait_port $secondary 80 || fail "the update servers do not listen"

expect 0 update
progress=(
    "attempt 1: $primary:80: sudatlst.ktd: failed: the server answered HTTP 404"
    "attempt 1: $secondary:80: sudatlst.ktd: "
    "attempt 1: sudatlst.ktd: version 0x01021001, newer than kt.ini 0x00000000"
    "attempt 1: ktco.ver: version 0x00000001, newer than ktco.ini 0x00000000"
    "attempt 1: $secondary:80: sudatpuk.v02: 21 bytes"
    "installed sudatpuk.ktd"
    "installed sudatp2gb.ktd"
    "version records written"
)
for line in "${progress[@]}"; do
    [[ $err == *"vtapa update: $line"* ]] || fail "progress lacks \"$line\": $err"
done
[[ $out == *"kt.ini: 0x01021001"* && $out == *"changed: sudatpuk.ktd ktco.ktd sudatp2g.ktd sudatp2gb.ktd"* ]] ||
    fail "update printed: $out"

# The same again: nothing newer, said once; --quiet says nothing.
expect 0 update
[[ $err == *"nothing is newer"* ]] || fail "second run: $err"
expect 0 update --quiet
[ -z "$err" ] || fail "--quiet printed: $err"

# A file the server lacks fails every attempt; --json names it with each reason.
printf 'version_2\r\n' >$pub/ktco.ver
rm $pub/ktco.ktd
expect 1 update --json -q
[ -z "$err" ] || fail "--json -q printed: $err"
[[ $out == *'"failures":[{"step":"fetch","attempt":1,"server":"'$primary':80","file":"sudatlst.ktd","reason":"the server answered HTTP 404"}'* ]] ||
    fail "--json failures: $out"
[ "$(grep -o '"file":"ktco.ktd","reason":"the server answered HTTP 404"' <<<"$out" | wc -l)" -eq 10 ] ||
    fail "not ten failed fetches of ktco.ktd: $out"
[[ $out == *'"error_meaning":"attempt 10: '$secondary':80: ktco.ktd: failed: the server answered HTTP 404"'* ]] ||
    fail "--json error_meaning: $out"
[[ $out == *'"versions":{"kt.ini":"0x01021001","ktco.ini":"0x00000001","ktp2g.ini":"0x00000002"}'* ]] ||
    fail "--json versions: $out"

expect 2 update --bogus
finish update.sh

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A client registered at a site server on a loopback address of the test's own namespace:
# vtapa records lists its records without their secrets and removes them one by one, also
# when a site was registered twice; and a server at the site's address that does not prove
# itself reads as such.
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
use_work_folder registered
site_id='{22222222-AAAA-4BBB-8CCC-222222222222}'
placeholder='{5E0A93D2-6B17-4C8F-A2D4-0F9E31B7C650}'

expect 1 records
[[ $err == *"no identity yet in $data"* ]] || fail "records without identity: $err"

# A site on 127.0.0.1 and its directory entry; the client's identity.
key=$("$tool" site keygen -o site.pem)
"$tool" pack sudatprk -o sudatprk.ktd
expect 0 generate
cp sudatprk.ktd "$data"
printf '%s %s 1 127.0.0.1 255.255.255.255 1 localhost\n' "$site_id" "$key" >directory.txt
expect 0 pack directory directory.txt -o "${data}sudatpuk.ktd"
serve() {  # serve [SWITCH...]: the site's server, in place of the one before
    [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null && wait "${pids[@]}" 2>/dev/null
    "$tool" site serve --key site.pem --address 127.0.0.1 --sudatprk sudatprk.ktd \
        --store store.db "$@" 2>>site.log &
    pids=($!)
    wait_port 127.0.0.1 7034 || fail "the site's server does not listen"
}
serve

# The placeholder record of a new identity, then three registrations: two under one URL.
expect 0 records list
[[ $out == "$placeholder"$'\t'* ]] || fail "a new identity's list: $out"
for url in http://localhost/login http://localhost/other http://localhost/login; do
    expect 0 register "$url"
done
expect 0 records
[ "$(wc -l <<<"$out")" -eq 4 ] || fail "four records expected: $out"
[ "$(grep -c "^$site_id"$'\t'"http://localhost/login"$'\t{' <<<"$out")" -eq 2 ] ||
    fail "two records under the same URL expected: $out"
grep -q quietmeadowxz <<<"$out" && fail "a secret is printed: $out"

# A URL removes exactly its records; the site's other record still authenticates.
expect 0 records remove http://localhost/login
[ "$(grep -c '^removed' <<<"$out")" -eq 2 ] || fail "remove by URL printed: $out"
expect 0 records list
[ "$(wc -l <<<"$out")" -eq 2 ] && [[ $out == *$'\thttp://localhost/other\t'* ]] ||
    fail "after removing by URL: $out"
expect 0 auth http://localhost/other

# A site identifier, in any case, removes every record of the site.
expect 0 records remove "$(tr 'A-Z' 'a-z' <<<"$site_id")"
expect 0 records list
[ "$out" = "$(printf '%s\thttp://placeholder.invalid/\trrgkfkkfc' "$placeholder")" ] ||
    fail "after removing by site: $out"
expect 1 auth http://localhost/other

# A server that takes the request and then does not answer, or that cannot answer the
# confirmation sealed to the site's key, or gives back another secret, has not proven it is
# the site's server: the words say so, whatever the stage.
expect 0 register http://localhost/login
not_proven=(
    "--close-after 1|failed: error 0xC00201F9 AUTH_NO_REPLY: the server at the site's address"
    "--close-after 3|failed: error 0xC00201FF AUTH_NO_FINAL_REPLY: the server at the site's address"
    "--wrong-secret|mismatch: the server at the site's address gave back a secret other than"
)
for c in "${not_proven[@]}"; do
    # shellcheck disable=SC2086
    serve ${c%%|*}
    expect 1 auth http://localhost/login
    [[ $out == "${c#*|}"*"it has not proven it is the site's server (it may be an impostor"* ]] ||
        fail "a server with ${c%%|*}: $out"
done
serve
expect 0 auth http://localhost/login
expect 0 records remove http://localhost/login

# Nothing to remove, and usage.
expect 1 records remove http://localhost/login
[[ $err == *"no site record with the URL http://localhost/login"* ]] || fail "nothing removed: $err"
expect 2 records remove
expect 2 records remove a b
expect 2 records frob
expect 2 records list extra

finish registered.sh

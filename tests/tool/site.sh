#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The site side as an operator runs it: the config file and its refusals (with line
# numbers), the documented file in packaging/ against the server's own defaults, serve
# refusing a loose key, SIGHUP reloading and reopening a rotated log, SIGTERM draining,
# site admin on the store, p2g-publish's modes and errors, and the web server giving up
# root for --user. Runs in a private network namespace (tests/netns.sh).
set -uo pipefail
tool=$1
work=$(mktemp -d /tmp/vtapa-site.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=lib/checks.bash
. "$here/lib/checks.bash"

# wait_for FILE TEXT: true once TEXT shows in FILE (at most 10 s).
wait_for() {
    for _ in $(seq 200); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# ---- the config file ----
expect 0 site serve --print-config
printed=$out
# The packaged file ends with exactly what the server prints: every key and its default.
[ "$(tail -n "$(printf '%s\n' "$printed" | wc -l)" "$here/../../packaging/site/site.conf")" = "$printed" ] ||
    fail "packaging/site/site.conf does not end with the output of --print-config"

printf '# a comment\n\nworkers = 2\nno-such-key = 1\n' >"$work/bad-key.conf"
expect 2 site serve --config "$work/bad-key.conf"
[[ $err == *"bad-key.conf:4: unknown key \"no-such-key\""* ]] || fail "unknown key: $err"
printf 'max-connections = lots\n' >"$work/bad-value.conf"
expect 2 site serve --config "$work/bad-value.conf"
[[ $err == *"bad-value.conf:1: max-connections: not a whole number"* ]] || fail "bad value: $err"
printf 'workers = 2\nworkers = 3\n' >"$work/twice.conf"
expect 2 site serve --config "$work/twice.conf"
[[ $err == *"twice.conf:2: \"workers\" is set twice"* ]] || fail "twice: $err"
expect 2 site serve --first-frame-ms 0
[[ $err == *"--first-frame-ms: not a whole number from 1"* ]] || fail "option: $err"

# ---- serve ----
expect 0 site keygen -o "$work/site.pem"
head -c 300 /dev/urandom >"$work/sudatprk.ktd"
cat >"$work/site.conf" <<EOF
address = 127.0.0.40
key = $work/site.pem
sudatprk = $work/sudatprk.ktd
store = $work/site.db
log-file = $work/site.log
log-format = json
EOF
chmod 644 "$work/site.pem"
expect 1 site serve --config "$work/site.conf"
[[ $err == *"chmod 600"* ]] || fail "a loose key is served: $err"
chmod 600 "$work/site.pem"

"$tool" site serve --config "$work/site.conf" 2>"$work/serve.err" &
pid=$!
pids+=("$pid")
wait_for "$work/serve.err" "listening on 127.0.0.40:7033" || fail "serve did not start"
wait_for "$work/site.log" '"event":"start"' || fail "no start line in the log"
head -n 1 "$work/site.log" | grep -Eq '^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","event":"' ||
    fail "the first line is not a stamped JSON object: $(head -n 1 "$work/site.log")"
# logrotate moves the file away, then SIGHUP: a new file, the old one keeps its lines.
mv "$work/site.log" "$work/site.log.1"
sed -i 's/log-format = json/log-format = text/' "$work/site.conf"
kill -HUP "$pid"
wait_for "$work/site.log" " reload restart-needed-for=-" || fail "no reload line in the new log"
kill -0 "$pid" 2>/dev/null || fail "SIGHUP ended the server"
kill -TERM "$pid"
wait "$pid"
status=$?
[ $status -eq 0 ] || fail "serve ended with $status on SIGTERM"
grep -q " drained cut=0" "$work/site.log" || fail "no drain line: $(cat "$work/site.log")"
grep -q "^stopped" "$work/serve.err" || fail "no stopped line"

# ---- admin ----
expect 0 site admin --store "$work/site.db" count
[ "$out" = 0 ] || fail "count of an empty store: $out"
expect 0 site admin --config "$work/site.conf" check
[[ $out == *"ok, 0 registrations"* ]] || fail "check: $out"
expect 1 site admin --store "$work/site.db" show "{00000000-0000-0000-0000-000000000000}"
expect 1 site admin --store "$work/site.db" revoke "{00000000-0000-0000-0000-000000000000}"
expect 0 site admin --store "$work/site.db" backup "$work/backup.db"
[ "$(stat -c %a "$work/backup.db")" = 600 ] || fail "the backup is not 0600"
expect 0 site keygen -o "$work/other.pem"
expect 1 site admin --store "$work/site.db" --key "$work/other.pem" check
expect 2 site admin --store "$work/site.db" frobnicate

# ---- p2g-publish ----
(
    umask 077
    "$tool" site p2g-publish --prefix pfx --scheme half --out "$work/p2g/sub" >/dev/null
) || fail "p2g-publish failed"
bad_modes=$(find "$work/p2g" \( -type f ! -perm 0644 \) -o \( -type d ! -perm 0755 \) | head -3)
[ -z "$bad_modes" ] || fail "published files not 0644 or folders not 0755: $bad_modes"
touch "$work/plain-file"
expect 1 site p2g-publish --prefix pfx --scheme half --out "$work/plain-file"
[[ $err == *"is not a folder"* ]] || fail "bad output folder: $err"

# ---- the web server gives up root ----
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/www" && echo hello >"$work/www/index.html"
    chmod 755 "$work" "$work/www"
    "$tool" site web --root "$work/www" --address 127.0.0.41 --port 8080 --user nobody \
        2>"$work/web.err" &
    web=$!
    pids+=("$web")
    wait_for "$work/web.err" "serving" || fail "web did not start: $(cat "$work/web.err")"
    [ "$(awk '/^Uid:/ {print $2 $3}' "/proc/$web/status")" = "6553465534" ] ||
        fail "the web server still runs as $(grep Uid: "/proc/$web/status")"
    expect 1 site web --root "$work/www" --address 127.0.0.41 --port 8081 --user no-such-user
fi

finish site

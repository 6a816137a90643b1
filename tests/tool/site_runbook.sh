#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/operations.md as an operator follows it: every ```sh block, in order, run by bash with
# /etc and /var moved into a work folder, the package's config file in place, and stand-ins
# for sudo (runs the command as it is) and systemctl (runs `vtapa site serve` the way the
# unit and its drop-ins say, and waits for /ready). A block that fails fails the test; so
# does a client that cannot authenticate at the end. Runs in a private network namespace
# (tests/netns.sh).
set -uo pipefail
tool=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$here/../..
# shellcheck source=lib/checks.bash
. "$here/lib/checks.bash"
use_work_folder runbook
# The server the stand-in started goes with the test, however it ends.
trap 'kill "$(cat "$work/serve.pid" 2>/dev/null)" 2>/dev/null; wait; rm -rf "$work"' EXIT

root=$work/root
mkdir -p "$root/etc/vtapa" "$root/var/lib/vtapa-site" "$root/var/log/vtapa-site" \
    "$root/var/backups/from-the-operator" "$work/bin"
sed -e "s|/etc/|$root/etc/|g" -e "s|/var/|$root/var/|g" "$source_dir/packaging/site/site.conf" \
    >"$root/etc/vtapa/site.conf"
"$tool" pack sudatprk -o "$root/var/backups/from-the-operator/sudatprk.ktd" >/dev/null ||
    fail "cannot make the reply-key file"

# The stand-ins, on the runbook's PATH.
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
[ "${1:-}" = -u ] && shift 2
exec "$@"
EOF
cat >"$work/bin/vtapa" <<EOF
#!/usr/bin/env bash
exec "$tool" "\$@"
EOF
cat >"$work/bin/systemctl" <<EOF
#!/usr/bin/env bash
# systemctl [enable --now|start|restart|reload|stop|daemon-reload] vtapa-site
root=$root
tool=$tool
pidfile=$work/serve.pid
EOF
cat >>"$work/bin/systemctl" <<'EOF'
dropin=$root/etc/systemd/system/vtapa-site.service.d/rotation.conf
stop() {
    [ -f "$pidfile" ] || return 0
    kill -TERM "$(cat "$pidfile")" 2>/dev/null
    while kill -0 "$(cat "$pidfile")" 2>/dev/null; do sleep 0.05; done
    rm -f "$pidfile"
}
start() {
    # The unit's command line, with the keys its credentials name.
    local key=$root/etc/vtapa/site.pem previous=
    if [ -f "$dropin" ]; then
        key=$(sed -n 's/^LoadCredential=site-key://p' "$dropin")
        previous=$(sed -n 's/^LoadCredential=site-previous-key://p' "$dropin")
    fi
    "$tool" site serve --config "$root/etc/vtapa/site.conf" --key "$key" \
        ${previous:+--previous-key "$previous"} 2>>"$root/var/log/vtapa-site/serve.err" &
    echo $! >"$pidfile"
    for _ in $(seq 200); do
        curl -fsS -o /dev/null http://127.0.0.1:9733/ready 2>/dev/null && return 0
        kill -0 "$!" 2>/dev/null || break
        sleep 0.05
    done
    echo "systemctl: vtapa-site did not start: $(cat "$root/var/log/vtapa-site/serve.err")" >&2
    return 1
}
case "$1" in
    enable) start ;;
    start | restart) stop; start ;;
    reload) kill -HUP "$(cat "$pidfile")" ;;
    stop) stop ;;
    daemon-reload) ;;
    *) echo "systemctl stand-in: $*" >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin"/*

# The blocks, each dedented to its fence and with the folders moved.
blocks=$work/blocks
mkdir -p "$blocks"
awk -v dir="$blocks" '
    /^ *```sh$/ { n++; indent = index($0, "`") - 1; file = sprintf("%s/%02d.sh", dir, n); next }
    /^ *```$/ && file { close(file); file = ""; next }
    file { print substr($0, indent + 1) > file }
' "$source_dir/docs/operations.md"
[ "$(ls "$blocks" | wc -l)" -ge 10 ] || fail "the runbook has fewer blocks than it should"
for block in "$blocks"/*.sh; do
    sed -i -e "s|/etc/|$root/etc/|g" -e "s|/var/|$root/var/|g" "$block"
    if ! PATH=$work/bin:$PATH bash -e "$block" >"$block.out" 2>&1; then
        fail "runbook block $(basename "$block") failed: $(cat "$block" "$block.out")"
        break
    fi
done

# What the blocks did: the key rotated, the backups there, the server stopped cleanly.
grep -q "previous-key" "$blocks"/*.sh || fail "no rotation in the runbook"
[ -f "$root/var/backups/site-1.db" ] && [ -f "$root/var/backups/before-upgrade.db" ] ||
    fail "the runbook's backups are missing"
[ ! -f "$work/serve.pid" ] || fail "the runbook left the server running"
grep -q ' store-waiting\| error ' "$root/var/log/vtapa-site/site.log" &&
    fail "the log has errors: $(grep ' error ' "$root/var/log/vtapa-site/site.log")"
grep -q 'info start .*previous-key=[0-9a-f]\{16\}' "$root/var/log/vtapa-site/site.log" ||
    fail "no start with the previous key: $(cat "$root/var/log/vtapa-site/site.log")"
finish site_runbook

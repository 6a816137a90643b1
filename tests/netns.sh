#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a private network namespace: its own loopback (up), its own ports and
# its own /etc/hosts, so tests can bind fixed ports and resolve test host names.
set -euo pipefail
if [ -z "${VTAPA_IN_NETNS:-}" ]; then
    export VTAPA_IN_NETNS=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --net --mount -- "$0" "$@"
    else
        exec unshare --map-root-user --net --mount -- "$0" "$@"
    fi
fi
ip link set lo up
hosts=$(mktemp /tmp/vtapa-hosts.XXXXXX)
printf '127.0.0.1 localhost\n::1 localhost\n' > "$hosts"
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts
# The mount keeps the file for as long as the namespace lives; its name can go now, so
# nothing is left in /tmp when the command ends. Tests add their names to /etc/hosts.
rm -f "$hosts"
export VTAPA_HOSTS_FILE=/etc/hosts
exec "$@"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a mount namespace of its own whose /tmp is a new, empty tmpfs, so that
# whatever the command leaves there can be seen and nothing it does there reaches the real
# /tmp. Folders named to keep that lie under the real /tmp (a checkout or build folder there)
# stay where they were, bound into the new /tmp. Needs root.
#
#   scripts/private-tmp.sh [KEEP...] -- COMMAND [ARGUMENTS...]
set -euo pipefail
keep=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    keep+=("$(readlink -f "$1")")
    shift
done
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: $0 [KEEP...] -- COMMAND [ARGUMENTS...]" >&2; exit 2; }

# In the new namespace: the old /tmp stays reachable under /mnt while the new one is
# mounted, and each kept folder is bound back to its path.
exec unshare --mount -- bash -c '
    set -e
    mount --make-rprivate /
    n=$1; shift
    kept=("${@:1:$n}"); shift "$n"
    mount --bind /tmp /mnt
    mount -t tmpfs -o mode=1777 vtapa-tmp /tmp
    for k in "${kept[@]}"; do
        case $k in /tmp/*) mkdir -p "$k" && mount --bind "/mnt/${k#/tmp/}" "$k" ;; esac
    done
    umount -l /mnt
    exec "$@"' bash "${#keep[@]}" "${keep[@]}" "$@"

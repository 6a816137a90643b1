#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Who may read what the tool writes: the client's identity and a site key are the user's
# alone (0600), also when they replace a file others could read; the data files an operator
# packs, which web servers publish, are readable by everyone (0644).
set -uo pipefail
tool=$(realpath "$1")
work=$(mktemp -d /tmp/vtapa-modes.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VTAPA_HKCU=$work/hkcu.reg APPDATA=$work/appdata
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
cd "$work" || exit 1
umask 022

mode_is() {
    local want=$1 file=$2
    local got
    got=$(stat -c %a "$file" 2>/dev/null)
    [ "$got" = "$want" ] || fail "$file is ${got:-missing}, wanted $want"
}

# A site key, new and then forced over an older key that others could read.
expect 0 site keygen -o site.pem
mode_is 600 site.pem
chmod 644 site.pem
expect 1 site keygen -o site.pem
mode_is 644 site.pem
expect 0 site keygen -o site.pem --force
mode_is 600 site.pem

# The client's identity, also over older files others could read.
data=$APPDATA/Kestrelmont/Vantorell
mkdir -p "$data"
for f in edatpuk.ktd edatprk.ktd vt_local.ktd md5.ktd; do
    echo old >"$data/$f"
    chmod 644 "$data/$f"
done
rm "$data/md5.ktd"
expect 0 generate
for f in edatpuk.ktd edatprk.ktd vt_local.ktd md5.ktd; do mode_is 600 "$data/$f"; done
mode_is 600 "$VTAPA_HKCU"

# A packed data file is published.
expect 0 pack server-config up1.example up2.example -o sudatcfg.ktd
mode_is 644 sudatcfg.ktd

finish file_modes

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units of the site: systemd-analyze verify finds nothing wrong in them (with
# the paths an install to /usr fills in, with the tool's own path), and each keeps the hardening it promises.
set -uo pipefail
tool=$1
work=$(mktemp -d /tmp/vtapa-units.XXXXXX)
trap 'rm -rf "$work"' EXIT
units=$(dirname "${BASH_SOURCE[0]}")/../../packaging/systemd
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"

for unit in vtapa-site.service vtapa-site-web.service; do
    sed -e "s#@VTAPA_TOOL_PATH@#$tool#g" -e "s#@VTAPA_CONFIG_DIR@#/etc/vtapa#g" \
        -e "s#@VTAPA_SITE_USER@#vtapa-site#g" "$units/$unit" >"$work/$unit"
    grep -q "@VTAPA_" "$work/$unit" && fail "$unit names a path the install does not fill in"
    for key in '^NoNewPrivileges=yes' '^ProtectSystem=strict' '^CapabilityBoundingSet=' \
        '^LogsDirectory=' '^(DynamicUser=yes|User=vtapa-site)'; do
        grep -Eq "$key" "$work/$unit" || fail "$unit lacks $key"
    done
done
grep -q '^Type=notify' "$work/vtapa-site.service" || fail "the site server does not report ready"
grep -q '^StateDirectory=vtapa-site' "$work/vtapa-site.service" || fail "no StateDirectory"
grep -q '^CapabilityBoundingSet=$' "$work/vtapa-site.service" || fail "the site server keeps capabilities"

if ! command -v systemd-analyze >/dev/null; then
    echo "units: systemd-analyze is not installed (Debian package systemd): verify skipped"
elif ! out=$(systemd-analyze verify --man=no "$work"/*.service 2>&1); then
    fail "systemd-analyze verify: $out"
elif [ -n "$out" ]; then
    fail "systemd-analyze verify warns: $out"
fi

finish units

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Prometheus alert rules shipped in packaging/prometheus/: promtool reads them, they fire
# on the cases of site_alerts_test.yml and only there, and every metric they name is one that
# `vtapa site serve` really serves at /metrics. Runs in a private network namespace
# (tests/netns.sh).
set -uo pipefail
tool=$1
here=$(dirname "${BASH_SOURCE[0]}")
rules=$(cd "$here/../../packaging/prometheus" && pwd)/vtapa-site-alerts.yml
# shellcheck source=lib/checks.bash
. "$here/lib/checks.bash"
use_work_folder site-alerts

if ! command -v promtool >/dev/null; then
    echo "FAIL: promtool is missing (Debian package prometheus: scripts/install-deps.sh)" >&2
    exit 1
fi
promtool check rules "$rules" >"$work/check.out" 2>&1 || fail "promtool check rules: $(cat "$work/check.out")"

# The cases compare labels only: the annotations (texts for people) are taken out.
awk '/^ *annotations:/ { cut = index($0, "a"); next }
     cut && (length($0) == 0 || match($0, /^ */) && RLENGTH >= cut) { next }
     { cut = 0; print }' "$rules" >"$work/rules.yml"
grep -q "annotations:" "$work/rules.yml" && fail "the annotations were not taken out"
sed "s|RULES|$work/rules.yml|" "$here/site_alerts_test.yml" >"$work/cases.yml"
promtool test rules "$work/cases.yml" >"$work/test.out" 2>&1 || fail "promtool test rules: $(cat "$work/test.out")"

# The names in the rules against what a running server serves.
expect 0 site keygen -o "$work/site.pem"
head -c 300 /dev/urandom >"$work/sudatprk.ktd"
"$tool" site serve --key "$work/site.pem" --address 127.0.0.1 --sudatprk "$work/sudatprk.ktd" \
    --store "$work/site.db" --log-file "$work/site.log" --metrics 127.0.0.1:9733 2>"$work/serve.err" &
pids+=($!)
wait_port 127.0.0.1 9733 || fail "the metrics port does not open: $(cat "$work/serve.err")"
exec 3<>/dev/tcp/127.0.0.1/9733
printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&3
cat <&3 >"$work/metrics.txt"
exec 3<&-
named=$(grep -o 'vtapa_site_[a-z_]*' "$rules" | sort -u)
[ -n "$named" ] || fail "the rules name no metric"
for name in $named; do
    grep -q "^# TYPE ${name%_bucket} " "$work/metrics.txt" ||
        fail "the rules name $name, which the server does not serve"
done
exit $((failures > 0))

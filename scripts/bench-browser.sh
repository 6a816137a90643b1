#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The browser face's figures for BENCHMARKS.md, in its block "browser": the directory cache's
# "not participating" beside the uncached lookups and the checks per second through the host
# (vtapa_bench, five repetitions, medians), and the time from a navigation to its badge in
# headless Chromium (vtapa_browser_bench, ROUNDS navigations a site).
#
# usage: scripts/bench-browser.sh [BUILD_FOLDER] [ROUNDS]     (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-200}
scripts/install-deps.sh
cmake -S . -B "$build" -DVTAPA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vtapa_bench vtapa_browser_bench
report="$build/bench-browser"
mkdir -p "$report"
no_proxy_env=(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY)
"${no_proxy_env[@]}" tests/netns.sh "$build/bench/vtapa_bench" \
    --benchmark_filter='^(NotParticipating|BrowserHostChecks)/' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_min_time=0.2 \
    >"$report/host.json" 2>"$report/host.log" ||
    { echo "bench-browser: vtapa_bench failed, see $report/host.log" >&2; exit 1; }
status=0
"${no_proxy_env[@]}" tests/netns.sh "$build/bench/vtapa_browser_bench" "$rounds" \
    >"$report/badge.md" 2>"$report/badge.log" || status=$?
[ -s "$report/badge.md" ] || { echo "bench-browser: no figures, see $report/badge.log" >&2; exit 1; }
cat "$report/badge.md"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
python3 - "$report/host.json" "$report/badge.md" "$(chromium --version 2>/dev/null | head -n 1)" \
    "${build_type:-Release}" "$(nproc)" <<'PY'
import importlib.util, sys
module_spec = importlib.util.spec_from_file_location("report", "scripts/bench-report.py")
report = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(report)
host_json, badge_md, browser, build_type, cores = sys.argv[1:6]
_, runs = report.load(host_json)
table = report.pairs(runs)
lines = ["#### Inside the host", ""]
lines += [l for l in report.ratio_tables(table) if not l.startswith("### ")]
lines += report.unpaired(runs, table)
lines += ["#### Navigation to badge", "", *open(badge_md).read().splitlines(), "",
          "%s, headless, one tab's navigations; vtapa built %s; %s cores shared with other work"
          % (browser, build_type, cores)]
text = open("BENCHMARKS.md").read()
open("BENCHMARKS.md", "w").write(report.replace_block(text, "browser", lines))
PY
[ $status -eq 0 ] || echo "bench-browser: the navigation goal was missed" >&2
exit $status

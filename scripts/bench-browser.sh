#!/usr/bin/env bash
# The browser's figure for BENCHMARKS.md: the time from a navigation to its badge in headless
# Chromium (bench/browser_badge.cpp), for a site in no directory and for the genuine site,
# written into the block "browser". The checks per second through the host are part of
# vtapa_bench (make bench-report).
#
# usage: scripts/bench-browser.sh [BUILD_FOLDER] [ROUNDS]     (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-200}
scripts/install-deps.sh
cmake -S . -B "$build" -DVTAPA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vtapa_browser_bench
log="$build/bench-browser.log"
status=0
table=$(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    tests/netns.sh "$build/bench/vtapa_browser_bench" "$rounds" 2>"$log") || status=$?
[ -n "$table" ] || { echo "bench-browser: no figures, see $log" >&2; exit 1; }
echo "$table"
python3 - "$table" "$(chromium --version 2>/dev/null | head -n 1)" <<'PY'
import importlib.util, sys
spec = importlib.util.spec_from_file_location("report", "scripts/bench-report.py")
report = importlib.util.module_from_spec(spec)
spec.loader.exec_module(report)
table, browser = sys.argv[1], sys.argv[2]
text = open("BENCHMARKS.md").read()
lines = table.splitlines() + ["", "%s, headless, %s" % (browser, "navigations of one tab")]
text = report.replace_block(text, "browser", lines)
open("BENCHMARKS.md", "w").write(text)
PY
[ $status -eq 0 ] || echo "bench-browser: the goal was missed" >&2
exit $status

#!/usr/bin/env bash
# Runs every fuzz harness briefly over its seed corpus, so the harnesses keep building and
# running. A campaign is described in tests/fuzz/README.md.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
count=0
for harness in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$harness" ] || continue
    name=${harness##*/fuzz_}
    corpus="$root/tests/fuzz/corpus/$name"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "fuzz $name: ${seconds}s"
    "$harness" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1 ||
        { cat "$work.log"; echo "fuzz $name: finding"; exit 1; }
    rm -rf "$work" "$work.log"
    count=$((count + 1))
done
echo "fuzz: $count harnesses ran clean"

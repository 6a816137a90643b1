#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fuzzing campaign: builds the harnesses (clang, libFuzzer, ASan + UBSan), runs each for
# SECONDS on a working copy of its corpus, at most JOBS at once, then minimises the
# committed corpus and what the run found back into tests/fuzz/corpus/<name>/ and prints one
# line per harness (seconds, executions, final cov: and ft:, corpus files, findings). Logs and findings stay in the campaign folder it names at the end.
#
#   scripts/fuzz-campaign.sh [SECONDS] [JOBS]      (defaults 600 and 4)
#
# FUZZ_BUILD names the build folder (default build-fuzz); FUZZ_NO_BUILD=1 runs the harnesses
# already built there; FUZZ_ONLY, a blank-separated list of harness names, limits the
# campaign to those. Exit status 1 when any harness found something.
set -euo pipefail
seconds=${1:-600}
jobs=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVTAPA_FUZZ=ON -DVTAPA_TESTS=OFF \
        -DVTAPA_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null
fi

names=()
for src in "$root"/tests/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    if [ -n "${FUZZ_ONLY:-}" ] && [[ " $FUZZ_ONLY " != *" $name "* ]]; then continue; fi
    names+=("$name")
done

out=$build/campaign-$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out"
# A recoverable UBSan check stops the run like any other finding.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_one() {
    local name=$1 dir=$out/$1 harness=$build/tests/fuzz/fuzz_$1
    local corpus=$root/tests/fuzz/corpus/$1
    mkdir -p "$dir/corpus" "$corpus"
    cp -r "$corpus"/. "$dir/corpus"/
    local start=$SECONDS status=0
    "$harness" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || status=$?
    echo $((SECONDS - start)) >"$dir/seconds"
    echo "$status" >"$dir/status"
    # The committed corpus is minimised afresh: the hand-made seeds (named, not hashes) stay,
    # and of the rest only an input that reaches an edge no smaller one reached is kept. Hit
    # counts are left out of that choice, which keeps the committed corpus small.
    local merged=$dir/merged hashed='.*/[0-9a-f]{40}'
    mkdir -p "$merged"
    find "$corpus" -maxdepth 1 -type f -regextype posix-extended ! -regex "$hashed" -exec cp {} "$merged"/ \;
    if "$harness" -merge=1 -use_counters=0 -timeout=25 "$merged" "$corpus" "$dir/corpus" \
        >"$dir/merge.log" 2>&1; then
        find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex "$hashed" -delete
        cp -rn "$merged"/. "$corpus"/
    else
        echo "merge failed" >>"$dir/status"
    fi
}

running=0
for name in "${names[@]}"; do
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
    echo "fuzz $name: ${seconds}s"
    run_one "$name" &
    running=$((running + 1))
done
wait

found_any=0
{
    printf '%-16s %8s %12s %7s %7s %7s %9s\n' harness seconds executions cov ft corpus findings
    for name in "${names[@]}"; do
        dir=$out/$name
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
        last=$(grep -E '^#[0-9]+.* cov: ' "$dir/fuzz.log" | tail -1 || true)
        cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
        ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
        files=$(find "$root/tests/fuzz/corpus/$name" -type f | wc -l)
        findings=$(find "$dir" -maxdepth 1 -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
        # A run that failed without leaving an input is a finding as well.
        if [ "$(head -1 "$dir/status")" != 0 ] && [ "$findings" = 0 ]; then findings=1; fi
        ((findings == 0)) || found_any=1
        printf '%-16s %8s %12s %7s %7s %7s %9s\n' "$name" "$(cat "$dir/seconds")" \
            "${execs:-?}" "${cov:-?}" "${ft:-?}" "$files" "$findings"
    done
} | tee "$out/summary.txt"
echo "campaign folder: $out"
exit "$found_any"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The test command (make test): every stage in turn, each to its end even when one before
# it failed, then one summary line with the tests passed and failed in all stages and the
# time taken. Run as root, the stages share a /tmp of their own, and whatever a test leaves
# there fails the run: tests leave nothing behind.
#
#   scripts/run-tests.sh BUILD JOBS MAKE        exit status 0 when every stage passed
set -uo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
make=${3:-make}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$root/$build ;; esac

if [ -z "${VTAPA_PRIVATE_TMP:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    export VTAPA_PRIVATE_TMP=1
    # A checkout or build folder under /tmp stays in sight.
    exec "$root/scripts/private-tmp.sh" "$root" "$build" -- "$0" "$@"
fi

logs=$build/test-logs
mkdir -p "$logs"
start=$SECONDS
passed=0
failed=0
stages=()

# count STAGE LOG STATUS: adds the stage's tests to the totals. A stage that reports no
# tests counts as one test, passed or failed by its status.
count() {
    local stage=$1 log=$2 status=$3 p=0 f=0 line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        p=$(($(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - f))
    else
        p=$(grep -cE '^fuzz [a-z0-9_]+: .*clean$' "$log")
        f=$(grep -cE '^fuzz [a-z0-9_]+: finding$' "$log")
    fi
    if ((p + f == 0)); then
        if [ "$status" -eq 0 ]; then p=1; else f=1; fi
    elif [ "$status" -ne 0 ] && ((f == 0)); then
        f=1  # failed besides its tests, for example in its build
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    stages+=("$stage $p/$((p + f))")
}

stage() {  # stage NAME COMMAND...
    local name=$1 log=$logs/$1.log
    shift
    echo "=== $name"
    "$@" 2>&1 | tee "$log"
    count "$name" "$log" "${PIPESTATUS[0]}"
}

cd "$root" || exit 1
stage ctest ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
for target in fuzz-smoke asan tsan debs-test windows-test; do
    stage "$target" "$make" --no-print-directory "$target" BUILD="$build" JOBS="$jobs"
done

left=""
if [ -n "${VTAPA_PRIVATE_TMP:-}" ]; then
    # The folders the private /tmp keeps in sight are not leftovers.
    kept=()
    for k in "$root" "$build"; do
        case $k in /tmp/*) k=${k#/tmp/} && kept+=(! -name "${k%%/*}") ;; esac
    done
    left=$(find /tmp -mindepth 1 -maxdepth 1 "${kept[@]}" -printf '%f\n' | sort | tr '\n' ' ')
    if [ -n "$left" ]; then
        failed=$((failed + 1))
        left="; left in /tmp: ${left% }"
    fi
    stages+=("tmp $([ -z "$left" ] && echo clean || echo dirty)")
fi

elapsed=$((SECONDS - start))
IFS=,
summary="${stages[*]}"
unset IFS
printf 'make test: %d passed, %d failed in %dm%02ds (%s)%s\n' "$passed" "$failed" \
    $((elapsed / 60)) $((elapsed % 60)) "${summary//,/, }" "$left"
[ "$failed" -eq 0 ]

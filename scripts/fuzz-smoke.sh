#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fuzz harnesses in the test command: every committed corpus is replayed input by input,
# then each harness fuzzes for a few seconds on a copy of it, two harnesses at a time. A
# crash, a sanitizer report, a leak or a hang fails the run; the input that caused it is
# kept in <build>/fuzz-findings/. A full campaign is described in tests/fuzz/README.md.
#
#   scripts/fuzz-smoke.sh [BUILD]     (FUZZ_SECONDS, default 4; FUZZ_JOBS, default 2)
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-4}
jobs=${FUZZ_JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$PWD/$build ;; esac
findings=$build/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A recoverable UBSan check fails the run like any other report.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

smoke_one() {
    local name=$1 harness=$build/tests/fuzz/fuzz_$1 corpus=$root/tests/fuzz/corpus/$1
    local log=$work/$1.log
    if [ ! -x "$harness" ]; then
        echo "harness $harness is not built" >"$log"
        return 1
    fi
    local files=()
    [ -d "$corpus" ] && mapfile -t files < <(find "$corpus" -type f | sort)
    if ((${#files[@]} > 0)); then
        "$harness" -timeout=10 -artifact_prefix="$findings/$name-" "${files[@]}" >"$log" 2>&1 ||
            return 1
    fi
    mkdir "$work/$name"
    ((${#files[@]} == 0)) || cp "${files[@]}" "$work/$name"/
    "$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=0 \
        -artifact_prefix="$findings/$name-" "$work/$name" >>"$log" 2>&1 || return 1
    echo "fuzz $name: ${#files[@]} inputs replayed, ${seconds}s fuzzed, clean"
}

names=()
for src in "$root"/tests/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done

failed=()
pids=()
report() {  # waits for the job of index $1
    if ! wait "${pids[$1]}"; then
        failed+=("${names[$1]}")
        cat "$work/${names[$1]}.log"
        echo "fuzz ${names[$1]}: finding"
    fi
}
for i in "${!names[@]}"; do
    ((i < jobs)) || report $((i - jobs))
    smoke_one "${names[$i]}" &
    pids[i]=$!
done
for ((i = ${#names[@]} > jobs ? ${#names[@]} - jobs : 0; i < ${#names[@]}; i++)); do report "$i"; done

if ((${#failed[@]} > 0)); then
    echo "fuzz: findings in ${failed[*]} (inputs in $findings)"
    exit 1
fi
echo "fuzz: ${#names[@]} harnesses ran clean"

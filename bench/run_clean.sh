#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the benchmarks a filter names, briefly, and fails when the binary fails or any of them
# ends with an error: a benchmark that cannot run skips itself and lets the others run.
#   bench/run_clean.sh BENCH_BINARY FILTER
set -uo pipefail
out=$("$1" --benchmark_filter="$2" --benchmark_min_time=0.05 2>&1)
status=$?
printf '%s\n' "$out" | grep -v ' exchange peer=' | tail -n 20
if [ "$status" -ne 0 ]; then
    echo "the benchmarks ended with status $status"
    exit 1
fi
if grep -q 'ERROR OCCURRED' <<<"$out"; then
    echo "a benchmark ended with an error"
    exit 1
fi
grep -qE '/real_time|/vtapa|/reference' <<<"$out" || { echo "no benchmark ran"; exit 1; }

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library, the tool and the tests with clang under AddressSanitizer (which brings
# LeakSanitizer) and UndefinedBehaviorSanitizer, then runs the unit suites, the integration
# suites, the C host and the tool's shell tests with leak detection on. A leak found when
# any test program exits, or any other sanitizer report, fails that test and the script.
#
#   scripts/leak-check.sh [BUILD_DIR] [CTEST_REGEX]
#
# BUILD_DIR defaults to build-asan; CTEST_REGEX narrows the tests run (default: all of the
# above). JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-asan}
tests=${2:-'^(unit_.*|integration_.*|c_host|tool_.*)$'}
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh
start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -DVTAPA_WERROR=ON \
    -DVTAPA_SANITIZE=address,undefined -DVTAPA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

# Forked children that end with _exit or SIGKILL are not checked: only whole programs are.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
export LSAN_OPTIONS=report_objects=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -R "$tests" || status=$?
end=$(date +%s)

echo "leak check: build $((built - start)) s, tests $((end - built)) s"
exit "$status"

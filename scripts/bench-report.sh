#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The performance report: builds vtapa_bench (Release), runs every benchmark with five
# repetitions inside a private network namespace (the exchange and HTTP benchmarks start
# their servers on loopback there), and writes the ratio tables, the machine they ran on
# and the scaling curves into BENCHMARKS.md, with the plots in bench/plots/.
#
# usage: scripts/bench-report.sh [BUILD_FOLDER] [-- EXTRA_BENCHMARK_FLAGS...]
#        scripts/bench-report.sh [BUILD_FOLDER] --tables-only
#   BUILD_FOLDER defaults to build-bench; e.g. -- --benchmark_filter='^Scaling' for a part;
#   --tables-only writes the tables and plots again from the last run's results.
# Numbers from a shared machine are noisy: the tables give the spread of the repetitions.
set -euo pipefail

cd "$(dirname "$0")/.."
build=build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build=$1
    shift
fi
tables_only=""
if [ "${1:-}" = "--tables-only" ]; then
    tables_only=1
    shift
fi
[ "${1:-}" = "--" ] && shift
extra=("$@")

report="$build/report"
json="$report/bench.json"
log="$report/bench.log"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
[ -n "$tables_only" ] || scripts/install-deps.sh
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "bench-report: installing gnuplot-nox"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends gnuplot-nox
fi

if [ -n "$tables_only" ]; then
    [ -f "$json" ] || { echo "bench-report: no $json to write the tables from" >&2; exit 1; }
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" -DVTAPA_WERROR=ON -DVTAPA_TESTS=OFF \
        -DVTAPA_BENCH=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vtapa_bench

    mkdir -p "$report"
    echo "bench-report: running the benchmarks (a few minutes; servers log to $log)"
    # The library reads the proxy from the environment; every server here is on loopback. Each
    # repetition runs for at least 0.2 s (benchmarks that ask for more get more), which keeps the
    # whole run to a few minutes.
    env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
        tests/netns.sh "$build/bench/vtapa_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_format=json \
        --benchmark_min_time=0.2 "${extra[@]}" \
        >"$json" 2>"$log" || { echo "bench-report: vtapa_bench failed, see $log" >&2; exit 1; }
fi

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
openssl_version=$(openssl version 2>/dev/null || pkg-config --modversion libcrypto)
scripts/bench-report.py "$json" --markdown BENCHMARKS.md --plots bench/plots --work "$report" \
    --machine "CPU=$cpu" \
    --machine "Cores=$(nproc) (shared with other work while it ran)" \
    --machine "Kernel=$(uname -sr)" \
    --machine "Compiler=$("${compiler:-c++}" --version | head -n 1), Release (-O3)" \
    --machine "OpenSSL=$openssl_version" \
    --machine "libcurl=$(pkg-config --modversion libcurl), zlib $(pkg-config --modversion zlib)" \
    --machine "nginx=$( (/usr/sbin/nginx -v 2>&1 || nginx -v 2>&1) | sed 's/^nginx version: //')" \
    --machine "Google Benchmark=$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo unknown), 5 repetitions, medians"
echo "bench-report: BENCHMARKS.md and bench/plots/ written"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The DLL under Wine beside the Linux library, in one run (make bench-windows): the world of
# the Windows end-to-end test (tests/windows/world.sh, in a private network namespace), a
# Windows client that generates, updates and registers at bank.test, then bench/windows/
# dll_timing under Wine (vtapa.dll) and on Linux (libvtapa.so) on that same data folder and
# those settings, against the same site server. The table goes into BENCHMARKS.md between
# the markers generated:windows.
#
#   scripts/bench-windows.sh LINUX_BUILD WINDOWS_BUILD
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VTAPA_IN_NETNS:-}" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2; exit 2; }
    linux_build=$(cd "$1" && pwd) && win_build=$(cd "$2" && pwd) || exit 1
    for f in "$linux_build/vtapa" "$linux_build/bench/vtapa_dll_timing" "$win_build/vtapa.dll" \
        "$win_build/dll_timing.exe"; do
        [ -e "$f" ] || { echo "bench-windows: $f is missing (make build windows)" >&2; exit 1; }
    done
    results=$(mktemp /tmp/vtapa-bench-windows.XXXXXX)
    VTAPA_BENCH_RESULTS=$results "$root/tests/netns.sh" "$0" "$linux_build" "$win_build"
    status=$?
    if [ $status -eq 0 ]; then
        python3 - "$root/BENCHMARKS.md" "$results" <<'EOF'
import re, sys
path, results = sys.argv[1], sys.argv[2]
rows = {}
for line in open(results):
    side, name, ns = line.split()
    rows.setdefault(name, {})[side] = float(ns)
def shown(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.0f} ns"
goals = {"Authenticate": 1 / 1.3}
table = ["| measured | vtapa.dll under Wine | libvtapa.so | ratio | goal |", "|---|---:|---:|---:|---|"]
for name in ["Authenticate", "RsaOpen", "RsaSeal", "MD5", "BlowfishEncrypt", "CRC32", "Base64Encode"]:
    if name not in rows or len(rows[name]) != 2:
        continue
    w, l = rows[name]["windows"], rows[name]["linux"]
    ratio = l / w
    goal = goals.get(name)
    mark = "" if goal is None else f"time ≤ 1.3x {'✓' if ratio >= goal else '✗'}"
    table.append(f"| `{name}` | {shown(w)} | {shown(l)} | {ratio:.2f}x | {mark} |")
text = open(path).read()
block = "<!-- generated:windows -->\n" + "\n".join(table) + "\n<!-- /generated:windows -->"
new, n = re.subn(r"<!-- generated:windows -->.*?<!-- /generated:windows -->", block, text,
                 flags=re.S)
if n == 0:
    new = text.rstrip("\n") + "\n\n## vtapa.dll under Wine (*generated*)\n\n" + block + "\n"
open(path, "w").write(new)
print("\n".join(table))
EOF
    fi
    rm -f "$results"
    exit $status
fi

here=$root/tests/windows
tool=$1/vtapa
linux_timing=$1/bench/vtapa_dll_timing
win_build=$2
# shellcheck source=tests/windows/world.sh
. "$here/world.sh"

client_host generate && cp "$operator/sudatprk.ktd" "$data/sudatprk.ktd"
client_host update
client_host register http://bank.test/login
[ "$result" = 0 ] || { echo "bench-windows: the Windows client did not register ($answer)" >&2; cat "$log" >&2; exit 1; }

# The same settings for the Linux library: the prefix's key as its hive file.
rm -f "$work/export.reg"
wine_run reg export 'HKCU\Software\Kestrelmont\Vantorell' \
    "$(wine_run winepath -w "$work/export.reg" | tr -d '\r')" /y >>"$log" 2>&1
iconv -f UTF-16LE -t UTF-8 "$work/export.reg" |
    sed '1s/^\xEF\xBB\xBFWindows Registry Editor Version 5.00/REGEDIT4/' >"$work/hkcu.reg"

url=http://bank.test/account
wine_run "$client/bin/dll_timing.exe" "$url" 2>>"$log" | tr -d '\r' | sed 's/^/windows /' \
    >>"$VTAPA_BENCH_RESULTS" || exit 1
APPDATA="$client/appdata" VTAPA_HKCU="$work/hkcu.reg" "$linux_timing" "$url" 2>>"$log" |
    sed 's/^/linux /' >>"$VTAPA_BENCH_RESULTS" || exit 1
[ "$(grep -c '^windows Authenticate ' "$VTAPA_BENCH_RESULTS")" = 1 ] &&
    [ "$(grep -c '^linux Authenticate ' "$VTAPA_BENCH_RESULTS")" = 1 ] ||
    { echo "bench-windows: an authentication was not timed" >&2; cat "$log" >&2; exit 1; }

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the speed of each <Primitive>/vtapa benchmark relative to its <Primitive>/reference
from Google Benchmark's JSON output (--benchmark_format=json or --benchmark_out=FILE).

  vtapa_bench --benchmark_format=json | scripts/bench-ratios.py
  scripts/bench-ratios.py results.json

A pair is matched by name with "vtapa" and "reference" as the second part
("CRC32/vtapa" with "CRC32/reference", "SiteListLoad/vtapa/128" with
"SiteListLoad/reference/128"). The ratio is bytes per second of vtapa over the
reference when both report it, else the reference's time over vtapa's. With
repetitions the median is used. Exit status 1 when a ratio is below its --goal."""
import argparse
import json
import statistics
import sys


def load(stream):
    runs = {}
    for b in json.load(stream).get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            runs[name] = [b]  # the median stands for all repetitions
            continue
        if name in runs and runs[name][0].get("run_type") == "aggregate":
            continue
        runs.setdefault(name, []).append(b)
    return runs


def speed(samples):
    """(value, bytes_per_second?) for one benchmark: bytes/s, or 1/time."""
    if all("bytes_per_second" in s for s in samples):
        return statistics.median(s["bytes_per_second"] for s in samples), True
    return 1.0 / statistics.median(s["real_time"] for s in samples), False


def pairs(runs):
    out = []
    for name in runs:
        parts = name.split("/")
        if len(parts) < 2 or parts[1] != "vtapa":
            continue
        ref = "/".join([parts[0], "reference"] + parts[2:])
        if ref in runs:
            label = "/".join([parts[0]] + parts[2:])
            (v, vb), (r, rb) = speed(runs[name]), speed(runs[ref])
            if vb != rb:
                v, r = 1.0 / statistics.median(s["real_time"] for s in runs[name]), \
                    1.0 / statistics.median(s["real_time"] for s in runs[ref])
                vb = False
            out.append((label, v, r, vb))
    return out


def human(v, is_bytes):
    if not is_bytes:
        return "%.3g/s" % v
    for unit in ("B/s", "KiB/s", "MiB/s", "GiB/s"):
        if v < 1024 or unit == "GiB/s":
            return "%.1f %s" % (v, unit)
        v /= 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?", help="JSON file (default: standard input)")
    ap.add_argument("--goal", action="append", default=[], metavar="NAME=RATIO",
                    help="minimum ratio for a pair, e.g. CRC32=1.0 (may repeat)")
    args = ap.parse_args()
    goals = {}
    for g in args.goal:
        name, _, value = g.partition("=")
        goals[name] = float(value)
    with (open(args.file) if args.file else sys.stdin) as f:
        table = pairs(load(f))
    if not table:
        print("no <name>/vtapa and <name>/reference pairs found", file=sys.stderr)
        return 1
    width = max(len(label) for label, *_ in table)
    print("| %-*s | %14s | %14s | %6s | %5s |" % (width, "pair", "vtapa", "reference", "ratio",
                                                 "goal"))
    print("|%s|%s|%s|%s|%s|" % ("-" * (width + 2), "-" * 16, "-" * 16, "-" * 8, "-" * 7))
    failed = False
    for label, v, r, is_bytes in table:
        ratio = v / r
        goal = goals.get(label)
        mark = ""
        if goal is not None:
            mark = "%.2f" % goal
            if ratio < goal:
                mark += "!"
                failed = True
        print("| %-*s | %14s | %14s | %5.2fx | %5s |" % (width, label, human(v, is_bytes),
                                                        human(r, is_bytes), ratio, mark))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

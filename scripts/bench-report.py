#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns one run of vtapa_bench (Google Benchmark JSON with repetitions) into the tables and
plots of BENCHMARKS.md.

  scripts/bench-report.py results.json --markdown BENCHMARKS.md --plots bench/plots \\
      --work build-bench/report --machine "CPU=..." --machine "Compiler=..."

Every figure is the median of the repetitions. A pair is <Name>/vtapa[/args] beside
<Name>/reference[/args]; its ratio is vtapa's speed over the reference's (bytes per second
when both report them, else the inverse of the real time), so 1.00x is "as fast", above is
faster, and a floor goal "time at most 1.3x" reads as a ratio of at least 0.77x. The curves
are the Scaling* benchmarks, drawn with gnuplot.

BENCHMARKS.md keeps its prose: only the blocks between
<!-- generated:NAME --> and <!-- /generated:NAME --> are replaced. Standard library only."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

# (pattern over the pair's label, minimum ratio, how the goal is stated)
GOALS = [
    (r"MD5$", 0.95, "≥ 0.95x"),
    (r"BlowfishSetup$", 0.95, "≥ 0.95x"),
    (r"Blowfish(En|De)crypt$", 2.0, "≥ 2x"),
    (r"CRC32(Name)?$", 1.0, "≥ 1.0x"),
    (r"Base64(En|De)code$", 1.0, "≥ 1.0x"),
    (r"Generate$", 1 / 1.1, "time ≤ 1.1x"),
    (r"SiteListLoad/", 1 / 1.2, "time ≤ 1.2x"),
    (r"DirectoryLookup$", 1 / 1.3, "time ≤ 1.3x"),
    (r"NotParticipating$", 5.0, "≥ 5x"),
    (r"Authenticate$", 1 / 1.5, "time ≤ 1.5x"),
]

# Table sections, in order: (title, pattern over the pair's first name part)
SECTIONS = [
    ("Primitives", r"(MD5|Blowfish\w*|CRC32\w*|Base64\w*)$"),
    ("Key blobs and the RSA envelope", r"(PublicBlob\w*|PrivateBlob\w*|Envelope\w*)$"),
    ("Identity", r"(Generate|SiteListLoad)$"),
    ("Directory", r"(DirectoryLookup|NotParticipating)$"),
    ("Exchanges on loopback", r"(Authenticate|Register\w*)$"),
    ("HTTP", r"(PageCheck|Update)$"),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def strip_options(parts):
    """Drops the run options Google Benchmark appends to a name."""
    return [p for p in parts if p != "real_time" and not re.match(r"(min_time|repeats|threads|"
                                                                  r"iterations):", p)]


def threads_of(name):
    m = re.search(r"/threads:(\d+)", name)
    return int(m.group(1)) if m else 1


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    single = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            agg = b.get("aggregate_name")
            if agg in ("median", "cv"):
                runs.setdefault(name, {})[agg] = b
        else:
            single.setdefault(name, []).append(b)
    # A run without repetitions has no aggregates: its one result stands for the median.
    for name, results in single.items():
        if name not in runs:
            runs[name] = {"median": results[len(results) // 2]}
    return data.get("context", {}), {n: r for n, r in runs.items() if "median" in r}


def time_ns(b):
    return b["real_time"] * UNIT_NS.get(b.get("time_unit", "ns"), 1.0)


def cv_of(run):
    """The coefficient of variation of the real time, when repetitions gave one."""
    c = run.get("cv")
    return c["real_time"] if c else None


def human_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def human_bytes(v):
    for unit in ("B/s", "KiB/s", "MiB/s", "GiB/s"):
        if v < 1024 or unit == "GiB/s":
            return "%.1f %s" % (v, unit)
        v /= 1024


def figure(b):
    if "bytes_per_second" in b:
        return "%s (%s)" % (human_bytes(b["bytes_per_second"]), human_time(time_ns(b)))
    return human_time(time_ns(b))


def pairs(runs):
    out = []
    for name, run in runs.items():
        parts = strip_options(name.split("/"))
        if len(parts) < 2 or parts[1] != "vtapa":
            continue
        ref_parts = [parts[0], "reference"] + parts[2:]
        ref = next((n for n in runs if strip_options(n.split("/")) == ref_parts), None)
        if ref is None:
            continue
        v, r = run["median"], runs[ref]["median"]
        if "bytes_per_second" in v and "bytes_per_second" in r:
            ratio = v["bytes_per_second"] / r["bytes_per_second"]
        else:
            ratio = time_ns(r) / time_ns(v)
        label = "/".join([parts[0]] + parts[2:])
        spread = [c for c in (cv_of(run), cv_of(runs[ref])) if c is not None]
        out.append({"label": label, "base": parts[0], "vtapa": v, "reference": r,
                    "ratio": ratio, "cv": max(spread) if spread else None})
    return sorted(out, key=lambda p: (p["base"], [(0, int(x), "") if x.isdigit() else (1, 0, x)
                                                  for x in p["label"].split("/")[1:]]))


def goal_of(label):
    for pattern, minimum, text in GOALS:
        if re.match(pattern, label):
            return minimum, text
    return None, "—"


def ratio_tables(table):
    lines = []
    placed = set()
    for title, pattern in SECTIONS + [("Other pairs", r".*")]:
        rows = [p for p in table if re.match(pattern, p["base"]) and p["label"] not in placed]
        if not rows:
            continue
        lines += ["### " + title, "",
                  "| pair | vtapa | reference | ratio | goal | spread |",
                  "|---|---:|---:|---:|---|---:|"]
        for p in rows:
            placed.add(p["label"])
            minimum, text = goal_of(p["label"])
            mark = ""
            if minimum is not None:
                mark = " ✓" if p["ratio"] >= minimum else " **missed**"
            spread = "%.0f%%" % (100 * p["cv"]) if p["cv"] is not None else "—"
            lines.append("| `%s` | %s | %s | %.2fx | %s%s | %s |" % (
                p["label"], figure(p["vtapa"]), figure(p["reference"]), p["ratio"], text,
                mark, spread))
        lines.append("")
    return lines


def unpaired(runs, table):
    paired = set()
    for p in table:
        paired.add(id(p["vtapa"]))
        paired.add(id(p["reference"]))
    rows = []
    for name, run in sorted(runs.items()):
        b = run["median"]
        if id(b) in paired or name.startswith("Scaling"):
            continue
        extra = ""
        if "bytes_per_second" in b:
            extra = human_bytes(b["bytes_per_second"])
        elif "items_per_second" in b:
            extra = "%.4g/s" % b["items_per_second"]
        rows.append("| `%s` | %s | %s |" % ("/".join(strip_options(name.split("/"))) +
                                             ("/threads:%d" % threads_of(name)
                                              if "/threads:" in name else ""),
                                             human_time(time_ns(b)), extra or "—"))
    if not rows:
        return ["(none in this run)", ""]
    return ["| benchmark | time | rate |", "|---|---:|---:|"] + rows + [""]


CURVES = [
    # (name, benchmark prefix, title, x label, y label, log-log axes)
    ("auth-records", "ScalingRecords", "Authentication time against site records",
     "site records", "ms per authentication", True),
    ("auth-directory", "ScalingDirectory", "Authentication time against directory size",
     "directory size (KiB)", "ms per authentication", True),
    ("auth-threads", "ScalingThreads", "Authentications per second against threads",
     "threads", "authentications per second", False),
]


def curve_points(runs, prefix):
    points = []
    for name, run in runs.items():
        parts = name.split("/")
        if parts[0] != prefix:
            continue
        b = run["median"]
        if prefix == "ScalingThreads":
            x = threads_of(name)
            y = b.get("items_per_second", 0.0)
        else:
            args = [p for p in strip_options(parts[1:]) if p.isdigit()]
            if not args:
                continue
            x = int(args[0])
            y = time_ns(b) / 1e6
        points.append((x, y, cv_of(run)))
    return sorted(points)


def floor_points(runs):
    """SiteListLoad/reference/N: the RSA work of loading a list of N records."""
    out = []
    for name, run in runs.items():
        parts = strip_options(name.split("/"))
        if len(parts) == 3 and parts[:2] == ["SiteListLoad", "reference"] and parts[2].isdigit():
            out.append((int(parts[2]), time_ns(run["median"]) / 1e6))
    return sorted(out)


def plot(runs, plots, work):
    """Draws the curves; gives the lines of the curve tables and the plots made."""
    os.makedirs(plots, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    gnuplot = shutil.which("gnuplot")
    lines = []
    for name, prefix, title, xlabel, ylabel, logx in CURVES:
        points = curve_points(runs, prefix)
        if not points:
            continue
        data = os.path.join(work, name + ".dat")
        with open(data, "w") as f:
            for x, y, _ in points:
                f.write("%d %.6g\n" % (x, y))
        series = ["'%s' using 1:2 with linespoints lw 2 pt 7 title 'vtapa (median)'" % data]
        if prefix == "ScalingRecords":
            floor = floor_points(runs)
            if floor:
                fdata = os.path.join(work, name + "-floor.dat")
                with open(fdata, "w") as f:
                    for x, y in floor:
                        f.write("%d %.6g\n" % (x, y))
                series.append("'%s' using 1:2 with points pt 5 ps 1.5 title "
                              "'RSA floor of the site-list load'" % fdata)
        if prefix == "ScalingThreads":
            one = points[0][1] / points[0][0]
            series.append("%g*x with lines dt 2 title 'linear from one thread'" % one)
        png = os.path.join(plots, name + ".png")
        if gnuplot:
            xs = [x for x, _, _ in points]
            ys = [y for _, y, _ in points] + [y for _, y in floor_points(runs)
                                              if prefix == "ScalingRecords"]
            if logx:  # log-log: growth with size reads as a slope
                ranges = ["set logscale xy",
                          "set xrange [%g:%g]" % (min(xs) / 1.3, max(xs) * 1.3),
                          "set yrange [%g:%g]" % (min(ys) / 1.5, max(ys) * 1.5)]
            else:  # linear: a linear speed-up is the straight dashed line
                ranges = ["set xrange [0:%g]" % (max(xs) + 1),
                          "set yrange [0:%g]" % (max(ys) * 1.15)]
            script = "\n".join([
                "set terminal pngcairo size 800,500 font ',10'",
                "set output '%s'" % png,
                "set grid",
                "set key top left",
                "set xlabel '%s'" % xlabel,
                "set ylabel '%s'" % ylabel] + ranges + [
                "plot " + ", ".join(series),
                ""])
            subprocess.run([gnuplot], input=script, text=True, check=True)
        head = "| %s | %s | spread |" % (xlabel, ylabel)
        lines += ["#### " + title, "",
                  "![%s](bench/plots/%s.png)" % (name, name), "", head, "|---:|---:|---:|"]
        for x, y, cv in points:
            lines.append("| %d | %s | %s |" % (x, ("%.4g" % y),
                                                "%.0f%%" % (100 * cv) if cv is not None
                                                else "—"))
        lines.append("")
    return lines


def machine(context, extra):
    rows = ["| | |", "|---|---|"]
    for item in extra:
        key, _, value = item.partition("=")
        rows.append("| %s | %s |" % (key, value))
    if context.get("date"):
        rows.append("| Run | %s |" % context["date"])
    if context.get("load_avg"):
        rows.append("| Load average at the start | %s |" %
                    ", ".join("%.2f" % v for v in context["load_avg"]))
    return rows + [""]


def replace_block(text, name, lines):
    begin, end = "<!-- generated:%s -->" % name, "<!-- /generated:%s -->" % name
    body = begin + "\n" + "\n".join(lines).rstrip("\n") + "\n" + end
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if pattern.search(text):
        return pattern.sub(lambda _: body, text)
    return text.rstrip("\n") + "\n\n" + body + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("json")
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--plots", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--machine", action="append", default=[], metavar="KEY=VALUE")
    args = ap.parse_args()

    context, runs = load(args.json)
    table = pairs(runs)
    if not runs:
        print("bench-report: no results in %s" % args.json, file=sys.stderr)
        return 1

    text = open(args.markdown).read() if os.path.exists(args.markdown) else "# Benchmarks\n"
    text = replace_block(text, "machine", machine(context, args.machine))
    text = replace_block(text, "ratios", ratio_tables(table))
    text = replace_block(text, "unpaired", unpaired(runs, table))
    text = replace_block(text, "curves", plot(runs, args.plots, args.work))
    with open(args.markdown + ".tmp", "w") as f:
        f.write(text)
    os.replace(args.markdown + ".tmp", args.markdown)

    for p in table:
        minimum, text = goal_of(p["label"])
        if minimum is not None and p["ratio"] < minimum:
            print("bench-report: %s at %.2fx misses its goal (%s)" % (p["label"], p["ratio"],
                                                                       text), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Draws the benchmark plot from nimbo_bench's JSON output.

  plot_bench.py RESULTS.json OUT.png

Left: throughput of frame building, of the allocate+memcpy limit and of the
FFmpeg packet path against the video payload size (Frames/video/<bytes>).
Right: seek time (StartStream to the first frame) against the number of
records in the store (Store/seek and Store/seek_across_cpus, counters
seek_us_<records>).
"""
import json
import math
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def representative_runs(benchmarks):
    """One entry per benchmark: the median when there are repetitions.

    Entries that are not runs of nimbo_bench (no text name) are passed over.
    """
    runs = {}
    for b in benchmarks:
        if not isinstance(b, dict):
            continue
        name = b.get("run_name", b.get("name"))
        if not isinstance(name, str):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        elif name not in runs:
            runs[name] = b
    return runs


def number(value):
    """`value` as a float, or NaN when it is not a number."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    return float("nan")


def usable(value):
    """Whether `value` can be drawn on a logarithmic axis."""
    return math.isfinite(value) and value > 0


def base_name(name):
    """The benchmark's name without Google Benchmark's /key:value suffixes."""
    return "/".join(p for p in name.split("/") if ":" not in p)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1]) as f:
            data = json.load(f)
        if not isinstance(data, dict) or not isinstance(
                data.get("benchmarks"), list):
            raise ValueError("not Google Benchmark's JSON output "
                             "(no list of benchmarks)")
        runs = representative_runs(data["benchmarks"])
        context = data.get("context", {})
        if not isinstance(context, dict):
            context = {}
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        sys.stderr.write(f"plot_bench.py: cannot read {argv[1]}: {e}\n")
        return 1

    video = []
    seek = {"Store/seek": [], "Store/seek_across_cpus": []}
    for name, run in runs.items():
        base = base_name(name)
        m = re.fullmatch(r"Frames/video/(\d+)", base)
        if m and "build_GBps" in run:
            video.append((int(m.group(1)), run))
        if base in seek:
            for key, value in run.items():
                s = re.fullmatch(r"seek_us_(\d+)", key)
                if s:
                    seek[base].append((int(s.group(1)), number(value)))
    video.sort(key=lambda x: x[0])
    for points in seek.values():
        points.sort()

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    drawn = False
    for counter, label, style in (
        ("limit_GBps", "allocate + memcpy (limit)", "k--"),
        ("build_GBps", "BuildFrames", "o-"),
        ("ffmpeg_GBps", "FFmpeg packet", "s-"),
    ):
        points = [(size, number(run.get(counter))) for size, run in video]
        points = [p for p in points if usable(p[1])]
        if points:
            left.plot([p[0] for p in points], [p[1] for p in points], style,
                      label=label)
            drawn = True
    if drawn:
        sizes = [v[0] for v in video]
        left.set_xscale("log", base=2)
        left.set_yscale("log")
        left.set_xticks(sizes)
        left.set_xticklabels([human_bytes(s) for s in sizes])
        left.legend()
    else:
        left.text(0.5, 0.5, "no frame benchmarks in this run",
                  ha="center", transform=left.transAxes)
    left.set_xlabel("video payload per frame")
    left.set_ylabel("payload throughput (GB/s)")
    left.set_title("Frame building")
    left.grid(True, which="both", alpha=0.3)

    drawn = False
    for base, label, style in (
        ("Store/seek", "store's thread on the same CPU", "o-"),
        ("Store/seek_across_cpus", "store's thread on another CPU", "s--"),
    ):
        points = [p for p in seek[base] if usable(p[1]) and p[0] > 0]
        if points:
            right.plot([p[0] for p in points], [p[1] for p in points], style,
                       label=label)
            drawn = True
    if drawn:
        right.set_xscale("log")
        right.set_ylim(bottom=0)
        right.legend()
    else:
        right.text(0.5, 0.5, "no seek benchmark in this run",
                   ha="center", transform=right.transAxes)
    right.set_xlabel("records in the store")
    right.set_ylabel("StartStream to first frame, median (µs)")
    right.set_title("Seek, warm cache")
    right.grid(True, which="both", alpha=0.3)

    fig.suptitle(f"nimbo_bench, {context.get('date', '')}, "
                 f"{context.get('num_cpus', '?')} CPUs at "
                 f"{context.get('mhz_per_cpu', '?')} MHz", fontsize=9)
    fig.tight_layout()
    try:
        fig.savefig(argv[2], dpi=110)
    except OSError as e:
        sys.stderr.write(f"plot_bench.py: cannot write {argv[2]}: {e}\n")
        return 1
    return 0


def human_bytes(n):
    for unit in ("B", "KiB", "MiB"):
        if n < 1024:
            return f"{n} {unit}"
        n //= 1024
    return f"{n} GiB"


if __name__ == "__main__":
    sys.exit(main(sys.argv))

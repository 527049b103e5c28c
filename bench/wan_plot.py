#!/usr/bin/env python3
"""Draws delivered/s against offered/s, one curve per round trip and label,
from the JSON lines of bench/wan.sh (runs labelled "<label>-curve"), as an
SVG drawn by matplotlib: every value as measured (log axes reaching below
the smallest), the legend inside the picture.

usage: bench/wan_plot.py build/bench/wan.json [more.json ...] [-o docs/wan.svg]

Needs matplotlib: on Debian `bash tools/setup.sh plot` (python3-matplotlib),
then run it with /usr/bin/python3.
"""
import argparse
import json
import math
import sys

try:
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter
except ImportError:
    sys.exit("wan_plot: needs matplotlib: bash tools/setup.sh plot (Debian's python3-matplotlib), "
             "then /usr/bin/python3 bench/wan_plot.py ...")


def load(paths):
    """The curve runs: (label, rtt_ms) -> {offered/s: delivered within 1 s, per second}."""
    curves = {}
    for p in paths:
        with open(p) as f:
            for line in f:
                line = line.strip()
                if not line.startswith("{"):
                    continue
                r = json.loads(line)
                if r.get("mode") == "rate" and r.get("label", "").endswith("-curve"):
                    key = (r["label"][: -len("-curve")], int(r["rtt_ms"]))
                    # Delivered within a second of the last submit, per second of offering.
                    curves.setdefault(key, {})[r["offered_per_s"]] = r["delivered_within_1s"] / r["seconds"]
    return curves


def main():
    parser = argparse.ArgumentParser(description="delivered/s against offered/s, from bench/wan.sh's JSON lines")
    parser.add_argument("json", nargs="+")
    parser.add_argument("-o", dest="out", default="docs/wan.svg")
    args = parser.parse_args()
    curves = load(args.json)
    if not curves:
        sys.exit("wan_plot: no curve runs in " + ", ".join(args.json))

    plt.rcParams["svg.hashsalt"] = "wan"  # the same data draw the same file
    fig, ax = plt.subplots(figsize=(8.2, 4.8))
    xs = sorted({x for c in curves.values() for x in c})
    ax.plot(xs, xs, color="#999999", linestyle=(0, (4, 4)), linewidth=1, label="delivered = offered")
    for key, c in sorted(curves.items(), key=lambda kv: (kv[0][0] != "new", kv[0][1])):
        name = "one exchange per worker" if key[0] == "old" else "exchanges in flight"
        points = sorted(c.items())
        ax.plot([x for x, _ in points], [y for _, y in points], marker="o", markersize=4, linewidth=2,
                linestyle="--" if key[0] == "old" else "-", label=f"{name}, RTT {key[1]} ms")
    ax.set_xscale("log")
    ax.set_yscale("log")
    smallest = min(min(c.values()) for c in curves.values() if c)
    ax.set_ylim(10 ** math.floor(math.log10(smallest if smallest > 0 else 1)), max(xs) * 2)
    ax.set_xticks(xs)
    thousands = FuncFormatter(lambda v, _: f"{v:,.0f}" if v >= 1 else f"{v:g}")
    ax.xaxis.set_major_formatter(thousands)
    ax.yaxis.set_major_formatter(thousands)
    ax.minorticks_off()
    ax.grid(True, color="#dddddd")
    ax.set_xlabel("offered events/s (10 s)")
    ax.set_ylabel("delivered events/s (within 1 s)")
    ax.legend(loc="upper left", fontsize=9, framealpha=0.9)
    fig.tight_layout()
    fig.savefig(args.out, metadata={"Date": None})
    print(args.out)


if __name__ == "__main__":
    main()

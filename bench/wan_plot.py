#!/usr/bin/env python3
"""Draws delivered/s against offered/s, one curve per round trip and label,
from the JSON lines of bench/wan.sh (runs labelled "<label>-curve"), as an
SVG with no dependencies.

usage: bench/wan_plot.py build/bench/wan.json [more.json ...] -o docs/wan.svg
"""
import json
import math
import sys


def load(paths):
    runs = []
    for p in paths:
        with open(p) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    r = json.loads(line)
                    if r.get("mode") == "rate" and r.get("label", "").endswith("-curve"):
                        runs.append(r)
    return runs


def main(argv):
    out = "docs/wan.svg"
    paths = []
    i = 1
    while i < len(argv):
        if argv[i] == "-o":
            out = argv[i + 1]
            i += 2
        else:
            paths.append(argv[i])
            i += 1
    runs = load(paths)
    curves = {}
    for r in runs:
        key = (r["label"][: -len("-curve")], int(r["rtt_ms"]))
        # Delivered within a second of the last submit, per second of offering.
        curves.setdefault(key, {})[r["offered_per_s"]] = r["delivered_within_1s"] / r["seconds"]
    if not curves:
        sys.exit("wan_plot: no curve runs in " + ", ".join(paths))

    w, h, left, bottom, top, right = 820, 440, 80, 60, 30, 270
    xs = sorted({x for c in curves.values() for x in c})
    lo, hi = math.log10(min(xs)), math.log10(max(xs))
    ymax = max(max(c.values()) for c in curves.values())
    ymax = max(ymax, max(xs))
    ylo, yhi = math.log10(10), math.log10(ymax * 1.2)

    def px(x):
        return left + (math.log10(x) - lo) / (hi - lo) * (w - left - right)

    def py(y):
        y = max(y, 10)
        return h - bottom - (math.log10(y) - ylo) / (yhi - ylo) * (h - top - bottom)

    colours = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"]
    s = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="12">',
         f'<rect width="{w}" height="{h}" fill="white"/>']
    # Axes and grid.
    for x in xs:
        s.append(f'<line x1="{px(x):.1f}" y1="{top}" x2="{px(x):.1f}" y2="{h - bottom}" stroke="#ddd"/>')
        s.append(f'<text x="{px(x):.1f}" y="{h - bottom + 18}" text-anchor="middle">{x:,.0f}</text>')
    y = 10
    while y <= ymax * 1.2:
        s.append(f'<line x1="{left}" y1="{py(y):.1f}" x2="{w - right}" y2="{py(y):.1f}" stroke="#ddd"/>')
        s.append(f'<text x="{left - 6}" y="{py(y) + 4:.1f}" text-anchor="end">{y:,}</text>')
        y *= 10
    s.append(f'<line x1="{px(xs[0]):.1f}" y1="{py(xs[0]):.1f}" x2="{px(xs[-1]):.1f}" y2="{py(xs[-1]):.1f}" '
             'stroke="#999" stroke-dasharray="4 4"/>')
    s.append(f'<text x="{(left + w - right) / 2}" y="{h - 20}" text-anchor="middle">offered events/s (10 s)</text>')
    s.append(f'<text x="20" y="{(top + h - bottom) / 2}" text-anchor="middle" '
             f'transform="rotate(-90 20 {(top + h - bottom) / 2})">delivered events/s</text>')
    for n, (key, c) in enumerate(sorted(curves.items())):
        col = colours[n % len(colours)]
        dash = "" if key[0] != "old" else ' stroke-dasharray="6 3"'
        pts = " ".join(f"{px(x):.1f},{py(c[x]):.1f}" for x in sorted(c))
        s.append(f'<polyline points="{pts}" fill="none" stroke="{col}" stroke-width="2"{dash}/>')
        for x in sorted(c):
            s.append(f'<circle cx="{px(x):.1f}" cy="{py(c[x]):.1f}" r="3" fill="{col}"/>')
        ly = top + 20 + 20 * n
        s.append(f'<line x1="{w - right + 15}" y1="{ly}" x2="{w - right + 45}" y2="{ly}" stroke="{col}" '
                 f'stroke-width="2"{dash}/>')
        name = "one exchange per worker" if key[0] == "old" else "exchanges in flight"
        s.append(f'<text x="{w - right + 50}" y="{ly + 4}">{name}, RTT {key[1]} ms</text>')
    s.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(s) + "\n")
    print(out)


if __name__ == "__main__":
    main(sys.argv)

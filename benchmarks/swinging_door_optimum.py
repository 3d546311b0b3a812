"""How far each swinging-door variant keeps more rows than the fewest possible.

The fewest rows that meet the bound of the strict door are a shortest path:
the rows are nodes, and a segment from row i to row j is an edge when the
line from i to j passes the strict door test for every reading between them
(its slope lies in the corridor of their slopes from i, the same double
expressions as the door's).  Edges only go forward, so one pass in row order
finds the shortest path from the first row to the last.  From each row the
segments are found by a corridor that only narrows: once it is empty no
later row can end a segment, which bounds the search.

This is benchmark code, not part of the package: it is quadratic in the
longest segment.

For every CSV series (timestamp,value) of FOLDER (the 58 series of the NAB
corpus in ../shared/data/nab by default), at deviations of 0.1%, 1% and 5%
of each series' span, with max_time off, it prints the total rows kept by
the optimum and by each variant, and each variant's excess over the
optimum.  classic's line stays within 2 x the deviation, not 1: its row
counts are shown for comparison, not at the same bound.

`python benchmarks/swinging_door_optimum.py [FOLDER] [--percents 0.1,1,5]`
"""
import argparse
import math
import pathlib

import numpy as np
import pandas as pd

import dead_band_tools

DEFAULT_FOLDER = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "nab"
VARIANTS = ("strict", "classic", "reach")


def segment_ends(timestamps, values, start, deviation):
    """The rows j > start such that the line from `start` to j passes the strict door test for every row
    between them (the next row always does), ascending."""
    rows = len(values)
    width = 64
    while True:
        stop = min(rows, start + 1 + width)
        # A time that does not move forward ends every segment there, as it
        # ends the door's: only the next row itself is reached.
        backward = np.diff(timestamps[start:stop]) <= 0
        if backward.any():
            stop = start + 1 + int(np.argmax(backward))
            if stop == start + 1:
                return np.array([start + 1])
        tau = (timestamps[start + 1:stop] - timestamps[start]).astype(np.float64)
        d = values[start + 1:stop] - values[start]
        lower = np.maximum.accumulate((d - deviation) / tau)
        upper = np.minimum.accumulate((d + deviation) / tau)
        slope = d / tau
        # The corridor of the rows strictly between start and each j.
        fits = (np.concatenate([[-math.inf], lower[:-1]]) <= slope) & (slope <= np.concatenate([[math.inf],
                                                                                              upper[:-1]]))
        empty = lower > upper
        if empty.any():
            fits[int(np.argmax(empty)) + 1:] = False
        if empty.any() or stop == rows or backward.any():
            return start + 1 + np.flatnonzero(fits)
        width *= 4


def fewest_rows(timestamps, values, deviation):
    """The positions of the fewest rows, first and last included, whose consecutive lines pass the strict door
    test for every row between them."""
    rows = len(values)
    if rows <= 2:
        return np.arange(rows)
    steps = np.full(rows, rows + 1, dtype=np.int64)
    before = np.full(rows, -1, dtype=np.int64)
    steps[0] = 0
    for start in range(rows - 1):
        ends = segment_ends(timestamps, values, start, deviation)
        better = ends[steps[ends] > steps[start] + 1]
        steps[better] = steps[start] + 1
        before[better] = start
    path = [rows - 1]
    while path[-1] != 0:
        path.append(int(before[path[-1]]))
    return np.array(path[::-1], dtype=np.int64)


def read_series(path):
    frame = pd.read_csv(path)
    stamps = pd.to_datetime(frame["timestamp"]).to_numpy("datetime64[ms]").astype(np.int64)
    return stamps, frame["value"].to_numpy(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=pathlib.Path, default=DEFAULT_FOLDER,
                        help="a folder of CSV series with the columns timestamp,value (searched recursively)")
    parser.add_argument("--percents", default="0.1,1,5", help="deviations as percentages of each series' span")
    args = parser.parse_args()
    paths = sorted(args.folder.rglob("*.csv"))
    if not paths:
        parser.error(f"{args.folder}: no CSV series")
    percents = [float(text) for text in args.percents.split(",")]
    series = [read_series(path) for path in paths]
    print(f"{len(series)} series, {sum(len(values) for _, values in series):,} rows, max_time off")
    print(f"{'deviation':>10} {'optimum':>10}" + "".join(f" {variant:>10} {'over':>8}" for variant in VARIANTS)
          + f" {'reach worst series':>20}")
    for percent in percents:
        totals = dict.fromkeys(("optimum", *VARIANTS), 0)
        worst = 1.0
        for stamps, values in series:
            # A flat series keeps the same rows under any deviation: its share is taken of 1, as the package does.
            deviation = percent / 100 * ((values.max() - values.min()) or 1.0)
            optimum = len(fewest_rows(stamps, values, deviation))
            totals["optimum"] += optimum
            for variant in VARIANTS:
                kept = len(dead_band_tools.swinging_door(stamps, values, deviation=deviation, max_time=math.inf,
                                                         variant=variant))
                totals[variant] += kept
                if variant == "reach":
                    worst = max(worst, kept / optimum)
        cells = "".join(f" {totals[variant]:>10,} {totals[variant] / totals['optimum'] - 1:>+8.1%}"
                        for variant in VARIANTS)
        print(f"{percent:>9g}% {totals['optimum']:>10,}{cells} {worst:>19.2f}x")


if __name__ == "__main__":
    main()

"""Benchmark of dead_band_tools.select over columns of other dtypes.

Columns of the machine's int64, float64 and int64 are read directly; any
other dtype (float32 or int values, big-endian, small-integer qualities,
float epoch seconds, pandas' nullable Float64 with its NA mask) is widened
element by element as it is read, and no quality at all is one element
read with stride 0.  Qualities of other kinds are compared for equality:
booleans and unsigned 64-bit integers are viewed in place, a categorical
is read by its codes, text is coded with pandas.factorize first.  Each case runs `select` over the same readings in
another form, so the retained rows are the same (but for the NaN cases,
whose gaps are kept), and is measured against the direct case.

`reader_rows(rows)` returns one dict per case with the keys

    case        what the columns are
    seconds     best wall time of the repeats
    rows_per_s  rows / seconds
    vs_direct   seconds / seconds of the direct case
    retained    rows retained

`python benchmarks/tools_readers.py [ROWS] [--json PATH]` prints them as a
table (and writes them as JSON to PATH).
"""
import argparse
import time

import benchmark_json
import numpy as np
import pandas as pd

import dead_band_tools

DEFAULT_ROWS = 10**7
REPEATS = 9
LIMITS = {"dead_band": 0.5, "max_time": 3600}


def _cases(rows, seed=0):
    """(name, timestamps, values, qualities, select keywords) of each case."""
    rng = np.random.default_rng(seed)
    stamps = np.cumsum(rng.integers(0, 2000, rows)).astype(np.int64)
    # Whole tenths stay exact in float32 far enough for the band to decide alike.
    values = np.round(np.cumsum(rng.normal(0.0, 0.1, rows)), 1)
    qualities = np.where(rng.random(rows) < 0.001, 0, 192).astype(np.int64)
    gaps = values.copy()
    gaps[rng.random(rows) < 0.01] = np.nan
    nullable = pd.array(gaps, dtype="Float64")
    # Stamps in whole seconds, so that float seconds carry them exactly.
    seconds = stamps - stamps % 1000
    # Stamps in 1/1024 days (84,375 ms), so that float serial dates carry them exactly.
    serials = stamps - stamps % 84_375
    labels = np.where(qualities == 192, "Good", "Bad").astype(object)
    return [
        ("direct: int64, float64, int64", stamps, values, qualities, {}),
        ("no quality (stride 0)", stamps, values, None, {}),
        ("float32 values", stamps, values.astype(np.float32), qualities, {}),
        ("big-endian values", stamps, values.astype(">f8"), qualities, {}),
        ("int32 qualities", stamps, values, qualities.astype(np.int32), {}),
        ("float epoch seconds", (seconds / 1000).astype(np.float64), values, qualities, {"unit": "s"}),
        ("int64 ms, whole seconds (for the row above)", seconds, values, qualities, {}),
        ("excel serial dates (float days)", serials / 86_400_000 + 25_569, values, qualities, {"unit": "excel"}),
        ("int64 ms, 1/1024 days (for the row above)", serials, values, qualities, {}),
        ("datetime64[ns]", stamps.astype("datetime64[ms]").astype("datetime64[ns]"), values, qualities, {}),
        ("bool qualities", stamps, values, qualities == 192, {}),
        ("uint64 qualities", stamps, values, qualities.astype(np.uint64), {}),
        ("categorical qualities", stamps, values, pd.Categorical(labels), {}),
        ("text qualities (object)", stamps, values, labels, {}),
        ("1% NaN, float64", stamps, gaps, qualities, {}),
        ("1% NA, nullable Float64", stamps, nullable, qualities, {}),
    ]


def reader_rows(rows=DEFAULT_ROWS, repeats=REPEATS):
    """Each case's best time; the cases take turns in every repeat, each
    repeat starting at another, so that a machine busy for a while and the
    first place in a round slow them alike."""
    runs = []
    for case, stamps, values, qualities, keywords in _cases(rows):
        def run(stamps=stamps, values=values, qualities=qualities, keywords=keywords):
            return dead_band_tools.select(stamps, values, qualities, **LIMITS, **keywords)

        runs.append((case, run, len(run())))
    best = [float("inf")] * len(runs)
    for repeat in range(repeats):
        for turn in range(len(runs)):
            number = (repeat + turn) % len(runs)
            start = time.perf_counter()
            runs[number][1]()
            best[number] = min(best[number], time.perf_counter() - start)
    return [{"case": case, "seconds": seconds, "rows_per_s": rows / seconds, "vs_direct": seconds / best[0],
             "retained": retained} for (case, _, retained), seconds in zip(runs, best)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("rows", nargs="?", type=int, default=DEFAULT_ROWS, help="rows of each case (default 10^7)")
    benchmark_json.add_option(parser)
    arguments = parser.parse_args(argv)
    rows = arguments.rows
    print(f"select over {rows:,} rows, best of {REPEATS}")
    print(f"{'case':46s} {'ms':>9s} {'Mrows/s':>9s} {'vs direct':>10s} {'retained':>10s}")
    found = reader_rows(rows)
    for row in found:
        print(f"{row['case']:46s} {row['seconds'] * 1e3:9.1f} {row['rows_per_s'] / 1e6:9.1f} "
              f"{row['vs_direct']:10.2f} {row['retained']:10,d}")
    if arguments.json is not None:
        benchmark_json.write(arguments.json, "tools_readers", {"rows": rows, "repeats": REPEATS, "cases": found})


if __name__ == "__main__":
    main()

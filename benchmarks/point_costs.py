"""What the selection alone costs on a series that keeps many rows, part by part.

The selection alone (column (4) of run.py) on the realistic series keeps
about 5% of the rows, and every kept row becomes a new [int, float, int]
list.  This benchmark splits that figure into what the loop costs and what
making the retained points costs, and prints beside it what the same points
cost when plain Python makes them, so that the part the module cannot avoid
is shown with figures.  For each size, medians of several runs in this
process (a garbage collection before each run, not timed):

floor       np.max over each of the three columns (run.py's (5)).
loop        the module on the same columns with limits no row after the
            first exceeds: every row is read and decided, one point is made.
call        the module with the realistic limits (run.py's limits).
faults      minor page faults during the call and its young collection,
            and the kernel time they took: every point is new memory, and
            the interpreter's allocator asks the system for fresh pages.
young       the young collection the call leaves due (the collector waits
            while the points are made and then walks them once).
points      call - loop + young: what the retained points cost in all, also
            per point and as a multiple of the floor.
python      the same points made by the cheapest plain Python
            (``tolist`` of the three retained columns and a list
            comprehension, the collector off while it runs), plus the young
            collection it leaves: what any code pays for these points.
first touch the time to fault in one fresh 4 KiB page, from an anonymous
            mapping touched once per page.

Usage (after ``pip install .``, or with a build directory on PYTHONPATH):

    python benchmarks/point_costs.py [--sizes N ...] [--repeat R] [--json PATH]

The default sizes 10^6 and 10^7 take about a minute and 3 GB of memory.
"""
import argparse
import gc
import mmap
import pathlib
import resource
import statistics
import sys
import time

import numpy as np
import pandas as pd

import dead_band

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import benchmark_json  # noqa: E402
import run  # noqa: E402

PAGE = mmap.PAGESIZE
# Limits under which no row after the first is far enough from it.
NOTHING_EXCEEDS = {"dead_band": 1e12, "min_time": 10**12, "max_time": 10**12}


def milliseconds_of(frame):
    """The epoch milliseconds the module's converter makes of this series
    (its timestamps are whole milliseconds), checked on its first rows."""
    milliseconds = frame["Timestamp"].to_numpy().astype("datetime64[ms]").view(np.int64)
    head = frame.head(1000).copy(deep=True)
    dead_band.compress_dataframe_cython(head)
    if not np.array_equal(head["Timestamp"].to_numpy(), milliseconds[:1000]):
        raise AssertionError("the converted milliseconds differ from the module's")
    return milliseconds


def usage():
    counters = resource.getrusage(resource.RUSAGE_SELF)
    return counters.ru_minflt, counters.ru_stime


def young_collection_seconds():
    started = time.perf_counter()
    gc.collect(0)
    return time.perf_counter() - started


def first_touch_seconds_per_page(size=64 * 2**20):
    mapping = mmap.mmap(-1, size)
    try:
        pages = np.frombuffer(mapping, dtype=np.uint8)
        started = time.perf_counter()
        pages[::PAGE] = 1
        elapsed = time.perf_counter() - started
        del pages
    finally:
        mapping.close()
    return elapsed / (size // PAGE)


def python_points(columns):
    timestamps, values, qualities = columns
    return [[t, v, q] for t, v, q in zip(timestamps.tolist(), values.tolist(), qualities.tolist())]


def timed_with_collector_off(call, argument):
    """(seconds of the call, seconds of the young collection after it, result)."""
    gc.collect()
    gc.disable()
    try:
        started = time.perf_counter()
        result = call(argument)
        elapsed = time.perf_counter() - started
    finally:
        gc.enable()
    return elapsed, young_collection_seconds(), result


def measure(n, repeat):
    frame = run.make_series("realistic", n)
    milliseconds = milliseconds_of(frame)
    values, qualities = frame["Value"], frame["Quality"]
    converted = pd.Series(milliseconds, name="Timestamp")
    arrays = (milliseconds, values.to_numpy(), qualities.to_numpy())

    def table():
        return {"Timestamp": run.PrecomputedColumn(converted), "Value": values, "Quality": qualities}

    figures = {name: [] for name in ("floor", "loop", "call", "faults", "kernel", "young", "python", "python_young")}
    kept = None
    for _ in range(repeat):
        gc.collect()
        started = time.perf_counter()
        for array in arrays:
            np.max(array)
        figures["floor"].append(time.perf_counter() - started)

        gc.collect()
        started = time.perf_counter()
        result = dead_band.compress_dataframe_cython(table(), **NOTHING_EXCEEDS)
        figures["loop"].append(time.perf_counter() - started)
        if len(result) != 1:
            raise AssertionError(f"the loop-only limits kept {len(result)} rows")
        del result

        gc.collect()
        argument = table()
        faults, kernel = usage()
        started = time.perf_counter()
        result = dead_band.compress_dataframe_cython(argument, **run.LIMITS["realistic"])
        figures["call"].append(time.perf_counter() - started)
        # Before anything else allocates, which would pay for the collection.
        figures["young"].append(young_collection_seconds())
        faults_after, kernel_after = usage()
        figures["faults"].append(faults_after - faults)
        figures["kernel"].append(kernel_after - kernel)
        if kept is None:
            kept = run.Reference(result).columns
        elif len(result) != len(kept[0]):
            raise AssertionError("the module kept a different number of rows")
        del result, argument

        elapsed, young, made = timed_with_collector_off(python_points, kept)
        figures["python"].append(elapsed)
        figures["python_young"].append(young)
        del made

    row = {name: statistics.median(runs) for name, runs in figures.items()}
    row["rows"] = n
    row["points"] = len(kept[0])
    row["points_s"] = row["call"] - row["loop"] + row["young"]
    row["first_touch_s"] = first_touch_seconds_per_page()
    return row


def format_row(row):
    ms = 1e3
    per_point = 1e9 / row["points"]
    selection = row["call"] + row["young"]
    python = row["python"] + row["python_young"]
    lines = [f"{row['rows']:,} rows, {row['points']:,} points kept"]
    lines.append(f"  floor {row['floor'] * ms:8.2f} ms   loop {row['loop'] * ms:8.2f} ms"
                 f" ({row['loop'] / row['floor']:.2f}x the floor)")
    lines.append(f"  call  {row['call'] * ms:8.2f} ms   of which kernel {row['kernel'] * ms:6.1f} ms for"
                 f" {row['faults']:,.0f} page faults (first touch {row['first_touch_s'] * 1e6:.2f} us a page)")
    lines.append(f"  young collection after the call {row['young'] * ms:7.2f} ms"
                 f" ({row['young'] * per_point:.0f} ns a point)")
    lines.append(f"  points in all {row['points_s'] * ms:8.2f} ms = {row['points_s'] * per_point:.0f} ns a point"
                 f" = {row['points_s'] / row['floor']:.2f}x the floor")
    lines.append(f"  the same points made by plain Python {row['python'] * ms:8.2f} ms + young collection"
                 f" {row['python_young'] * ms:.2f} ms = {python * per_point:.0f} ns a point")
    lines.append(f"  selection alone (call + young) {selection * ms:8.2f} ms"
                 f" = {selection / row['floor']:.2f}x the floor")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=7)
    benchmark_json.add_option(parser)
    args = parser.parse_args(argv)
    if args.repeat < 1 or any(n < 2 for n in args.sizes):
        parser.error("--repeat must be at least 1 and --sizes at least 2")
    found = []
    for n in args.sizes:
        found.append(measure(n, args.repeat))
        print(format_row(found[-1]), flush=True)
    if args.json is not None:
        benchmark_json.write(args.json, "point_costs", {"repeat": args.repeat, "sizes": found})


if __name__ == "__main__":
    main()

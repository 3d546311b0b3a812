"""Benchmarks of dead_band.compress_dataframe_cython: where the time goes.

Usage
-----
Build the module (any build directory will do) and run with it on the path:

    cmake -S . -B /tmp/bench-build -G Ninja -DPython_EXECUTABLE=$(which python3) \\
        -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/bench-build
    PYTHONPATH=/tmp/bench-build python benchmarks/run.py [options]

or ``pip install .`` first and run ``python benchmarks/run.py``.  The rows of
benchmarks/tools_bench.py need dead_band_tools with its built ``_native``
importable as well: installed, or from a build directory with

    mkdir -p /tmp/bench-build/dead_band_tools
    ln -sf /tmp/bench-build/_native.*.so /tmp/bench-build/dead_band_tools/
    PYTHONPATH=/tmp/bench-build:. python benchmarks/run.py

Options:
    --sizes N [N ...]     row counts (default: 10000 100000 1000000 10000000)
    --shapes S [S ...]    series shapes (default: realistic incompressible flat)
    --repeat R            timed runs per figure, the median is shown
                          (default: 5, and 3 at 10^7 rows and more); figures
                          are run more often while the runs of each figure
                          timed together have taken less than 1 s in all (at
                          most 200 runs)
    --python-max-size N   time the pure-Python implementation only up to N
                          rows; larger sizes are marked "skipped" (default:
                          every size)
    --apply-max-size N    time the apply floor (and trace its memory) only up
                          to N rows, likewise (default: every size)
    --no-memory           skip the tracemalloc runs
    --failure-count N     failures per kind in the failure-path benchmark
    --no-tools            leave out the rows of benchmarks/tools_bench.py
    --json PATH           also write every figure as JSON to PATH

With ``--apply-max-size 1000000 --python-max-size 1000000`` a run at the
default sizes takes about 25 minutes (on a shared 15-core Xeon VM; one core
is used) and a few GB of memory at 10^7 rows; without them pandas' apply and
the pure-Python run at 10^7 rows add about 4 minutes a shape.

What is measured
----------------
Each row is one series shape at one size; times are medians of several runs
in this process, with a fresh copy of the table per run (the copy, and a
garbage collection before each run, are not timed).  (1), (2) and (3) run
interleaved, one of each per round, and so do (4) and (5), so that a slow
spell of the machine weighs on all of them alike; every result of (1), (3)
and (4) is checked to equal the first result of (1).  The timed runs of
(1), (3) and (4) include the young collection a call leaves due, if it
leaves one (see with_due_collection).

(1) e2e     the module end to end on a DataFrame with a datetime64[ns]
            "Timestamp" column, float64 "Value" and int64 "Quality".
(2) apply   the apply floor: ``df["Timestamp"].apply(converter)`` with the
            module's own converter, which a column object whose ``apply``
            records its argument hands over.
(3) python  a plain pure-Python implementation of the same rule, as a user
            would write it (a pandas apply with a lambda, then a Python loop);
            its result is checked to equal the module's.
(4) select  the selection alone: the module on a table whose "Timestamp"
            column's ``apply`` returns precomputed int64 milliseconds at no
            cost (the very column (1) made), so the figure is the column
            views, the loop and the result list.
(5) floor   the memory floor: one numpy reduction (``np.max``) over each of
            the three columns, the cost of just reading them.
(6) convert the "Timestamp" conversion alone, in ns a row: the module on a
            table whose "Value" and "Quality" columns hand over no array,
            so that the call converts and stores the real datetime column
            and the loop has nothing to read.
(7) copy    the conversion's memory floor: ``np.copyto`` of the datetime
            column's int64 data into a fresh int64 array.
(8) floor4  the memory floor of the four columns of (1): (7), which reads the
            datetime column and writes a converted one, and ``np.max`` over
            "Value" and over "Quality".

Ratios: (2)/(1), (1)/(3), (4)/(5), each the median over the rounds of the
ratio of the two runs of one round (a paired comparison: the machine's slow
spells cancel out), so they can differ a little from the ratio of the
printed medians.  (1)/((4)+(7)) and (1)/(8) compare medians of different
rounds.

Memory: the peak that tracemalloc sees during one call of (1) above what was
allocated before it (numpy and pandas report their buffers to tracemalloc),
next to the allowance "result list + converted column + boxed elements":
the result list as allocated (sys.getsizeof of the list, its point lists and
their numbers, small ints being shared), the converted int64 column, and the
objects pandas boxes inside apply (one Timestamp and one result int per row,
each with its slot in an object array).  The peak of the apply floor (2)
alone is shown beside it: what pandas' apply takes by itself, whichever
routine calls it.

Series shapes (1-second sampling from 2024-01-01, seeded, reproducible):

realistic       a random walk with noise, a few milliseconds of timestamp
                jitter, quality 192 with rare short episodes of 0 or 64;
                dead band 0.165, which retains about 5% of the rows.
incompressible  a value that jumps by 10 at every row: every row retained.
flat            a constant value and quality: only the rows that exceed
                max_time (3600 s) are retained, one in 3601.

The targets the figures are checked against are printed after the table.
benchmarks/point_costs.py splits (4) on the realistic series into the loop
and the retained points (their making, the page faults of their fresh
memory, the young collection that walks them) and times the same points
made by plain Python.
The failure-path micro-benchmark (benchmarks/failure_paths.py) and the rows
of benchmarks/tools_bench.py's ``tools_rows()`` (the dead_band_tools
figures, which need that package importable) follow.
"""
import argparse
import gc
import io
import itertools
import os
import pathlib
import platform
import statistics
import struct
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

import dead_band

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import benchmark_json  # noqa: E402
import failure_paths  # noqa: E402

DEFAULT_SIZES = [10**4, 10**5, 10**6, 10**7]
SHAPES = ["realistic", "incompressible", "flat"]
START_MS = 1_704_067_200_000  # 2024-01-01T00:00:00Z
MIN_SECONDS = 1.0
MAX_RUNS = 200

# The limits each shape is compressed with (seconds for the time limits).
LIMITS = {
    "realistic": {"dead_band": 0.165, "min_time": 0, "max_time": 3600},
    "incompressible": {"dead_band": 0.5, "min_time": 0, "max_time": 3600},
    "flat": {"dead_band": 1e-6, "min_time": 0, "max_time": 3600},
}


# ---------------------------------------------------------------- the series

def _frame(milliseconds, values, qualities):
    return pd.DataFrame({
        "Timestamp": (milliseconds * 1_000_000).view("datetime64[ns]"),
        "Value": values.astype(np.float64),
        "Quality": qualities.astype(np.int64),
    })


def make_series(shape, n, seed=20240101):
    """The DataFrame of `shape` with `n` rows."""
    rng = np.random.default_rng(seed)
    seconds = np.arange(n, dtype=np.int64)
    if shape == "realistic":
        milliseconds = START_MS + seconds * 1000 + rng.integers(0, 100, n)
        values = 50.0 + np.cumsum(rng.normal(0.0, 0.02, n)) + rng.normal(0.0, 0.05, n)
        qualities = np.full(n, 192, dtype=np.int64)
        for start in rng.integers(0, n, max(1, n // 50_000)):
            qualities[start:start + rng.integers(1, 120)] = rng.choice([0, 64])
    elif shape == "incompressible":
        milliseconds = START_MS + seconds * 1000
        values = 50.0 + np.where(seconds % 2 == 0, 5.0, -5.0) + rng.normal(0.0, 0.01, n)
        qualities = np.full(n, 192, dtype=np.int64)
    elif shape == "flat":
        milliseconds = START_MS + seconds * 1000
        values = np.full(n, 20.0)
        qualities = np.full(n, 192, dtype=np.int64)
    else:
        raise ValueError(f"unknown shape {shape!r}")
    return _frame(milliseconds, values, qualities)


# ------------------------------------------------------ stand-in columns

class RecordingColumn:
    """A "Timestamp" column whose apply records the callable it is given."""

    def __init__(self, result):
        self.result = result
        self.applied = []

    def apply(self, function):
        self.applied.append(function)
        return self.result


class PrecomputedColumn:
    """A "Timestamp" column whose apply returns int64 milliseconds at no cost."""

    def __init__(self, milliseconds):
        self.milliseconds = milliseconds

    def apply(self, function):
        return self.milliseconds


class NoArrayColumn:
    """A column whose to_numpy hands over no array (a view of no rows)."""

    def to_numpy(self):
        return None


def module_converter():
    """The converter the module hands to the "Timestamp" column's apply."""
    column = RecordingColumn(pd.Series(np.array([START_MS], dtype=np.int64)))
    table = {"Timestamp": column, "Value": pd.Series([1.0]), "Quality": pd.Series([192])}
    dead_band.compress_dataframe_cython(table)
    if len(column.applied) != 1:
        raise RuntimeError(f"the module called apply {len(column.applied)} times, expected once")
    return column.applied[0]


# ------------------------------------------- the pure-Python implementation

_single = struct.Struct("f")


def compress_pure_python(df, dead_band=1e-6, min_time=0, max_time=3600):
    """The dead-band rule in plain Python, as a user would write it."""
    df["Timestamp"] = df["Timestamp"].apply(lambda ts: int(ts.timestamp() * 1000))
    min_time = 1000 * min_time
    max_time = 1000 * max_time
    timestamps = df["Timestamp"].tolist()
    values = df["Value"].tolist()
    qualities = df["Quality"].tolist()
    if not values:
        return []
    last_t, last_v, last_q = timestamps[0], values[0], qualities[0]
    kept = [[last_t, last_v, last_q]]
    pack, unpack = _single.pack, _single.unpack
    for t, v, q in itertools.islice(zip(timestamps, values, qualities), 1, None):
        dt = abs(t - last_t)
        # The value difference is taken in single precision.
        if (dt > max_time or abs(unpack(pack(v - last_v))[0]) > dead_band or q != last_q) and dt > min_time:
            kept.append([t, v, q])
            last_t, last_v, last_q = t, v, q
    return kept


# ------------------------------------------------------------ measuring

def traced_peak(call, argument):
    """(peak bytes above the start, the call's result) under tracemalloc."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = call(argument)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak - base, result


_SMALL_INTS = range(-5, 257)


def _number_size(number):
    if type(number) is int and number in _SMALL_INTS:
        return 0  # shared, never allocated
    return sys.getsizeof(number)


def result_list_bytes(points):
    total = sys.getsizeof(points)
    for point in points:
        total += sys.getsizeof(point) + sum(_number_size(x) for x in point)
    return total


def boxed_bytes_per_row(df, converter):
    """Bytes pandas allocates per row inside apply: the boxed Timestamp and
    the converter's int, each with its object-array slot."""
    element = df["Timestamp"].iloc[len(df) // 2]
    return (sys.getsizeof(element) + 8) + (_number_size(converter(element)) + 8)


class Reference:
    """The module's result in compact form (three numpy arrays), so that no
    list of lists stays alive to slow the collector down in later runs."""

    def __init__(self, points):
        self.length = len(points)
        self.columns = self._columns(points)

    @staticmethod
    def _columns(points):
        if not points:
            return None
        timestamps, values, qualities = zip(*points)
        if not (all(type(t) is int for t in timestamps) and all(type(v) is float for v in values)
                and all(type(q) is int for q in qualities) and all(type(p) is list and len(p) == 3 for p in points)):
            raise AssertionError("a point is not [int, float, int]")
        return (np.array(timestamps, dtype=np.int64), np.array(values, dtype=np.float64),
                np.array(qualities, dtype=np.int64))

    def matches(self, points):
        if len(points) != self.length:
            return False
        other = self._columns(points)
        if other is None:
            return self.columns is None
        return all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f") for a, b in zip(self.columns, other))


def interleaved_times(contestants, repeat):
    """Seconds of each run of each (name, setup, timed, after) contestant.

    The contestants run one after the other in each round (each round
    starting with the next contestant), so that a slow spell of the machine
    weighs on all of them alike and the runs of one round can be compared
    pairwise.  There are at least `repeat` rounds, and more while every
    contestant's runs have taken less than MIN_SECONDS in all (at most
    MAX_RUNS rounds): the slowest sets the count, so a fast contestant
    beside a slow one does not make the slow one run MAX_RUNS times.
    """
    times = {name: [] for name, *_ in contestants}
    rounds = 0
    while rounds < repeat or (max(map(sum, times.values())) < MIN_SECONDS and rounds < MAX_RUNS):
        for offset in range(len(contestants)):
            name, setup, timed, after = contestants[(rounds + offset) % len(contestants)]
            argument = setup()
            gc.collect()
            started = time.perf_counter()
            result = timed(argument)
            times[name].append(time.perf_counter() - started)
            if after is not None:
                after(result)
            del result, argument
        rounds += 1
    return times


def with_due_collection(call):
    """`call`, followed by the young collection it leaves due, if any.

    A routine that holds the collector off while it makes objects leaves the
    young generation over its threshold, and the very next allocation pays
    for the collection.  Timing that collection with the call keeps such a
    routine from looking faster than it is; a routine that leaves nothing
    due is not charged anything.
    """
    def timed(argument):
        result = call(argument)
        if gc.isenabled() and gc.get_count()[0] > gc.get_threshold()[0]:
            gc.collect(0)
        return result
    return timed


def paired_ratio(times, numerator, denominator):
    """The median over the rounds of numerator / denominator."""
    return statistics.median(a / b for a, b in zip(times[numerator], times[denominator]))


def measure(shape, n, converter, repeat, python_max_size, apply_max_size, with_memory):
    limits = LIMITS[shape]
    base = make_series(shape, n)
    row = {"shape": shape, "rows": n, "limits": limits}

    # The first end-to-end run gives the reference result and the converted
    # milliseconds that (4) and (5) read.
    state = {"expected": None, "copy": None, "converted": None}

    def e2e_copy():
        state["copy"] = base.copy(deep=True)
        return state["copy"]

    def e2e_check(result):
        table, state["copy"] = state["copy"], None
        if state["expected"] is None:
            state["expected"] = Reference(result)
            state["converted"] = table["Timestamp"]
        else:
            checked("end to end")(result)

    def checked(label):
        def check(result):
            if not state["expected"].matches(result):
                raise AssertionError(f"{shape}, {n} rows: {label} differs from the module's first result")
        return check

    def fresh_copy():
        return base.copy(deep=True)

    # (1), (2) and (3), interleaved.
    contestants = [
        ("e2e", e2e_copy, with_due_collection(lambda df: dead_band.compress_dataframe_cython(df, **limits)),
         e2e_check),
    ]
    with_apply = apply_max_size is None or n <= apply_max_size
    if with_apply:
        contestants.append(("apply", fresh_copy, lambda df: df["Timestamp"].apply(converter), None))
    else:
        row["apply_s"] = None
    with_python = python_max_size is None or n <= python_max_size
    if with_python:
        pure_python = with_due_collection(lambda df: compress_pure_python(df, **limits))
        contestants.append(("python", fresh_copy, pure_python, checked("pure Python")))
    else:
        row["python_s"] = None
        row["python_skipped"] = f"skipped: above --python-max-size {python_max_size}"
    times = interleaved_times(contestants, repeat)
    row["apply_over_e2e"] = paired_ratio(times, "apply", "e2e") if with_apply else None
    row["e2e_over_python"] = paired_ratio(times, "e2e", "python") if with_python else None
    row["python_checked"] = with_python
    row["retained"] = state["expected"].length
    converted = state["converted"]
    if converted.dtype != np.int64:
        raise RuntimeError(f"the module left a {converted.dtype} Timestamp column")

    # (4) the selection alone, on the very milliseconds the module made, and
    # (5) the memory floor over the same three columns.
    values, qualities = base["Value"], base["Quality"]
    columns = (converted.to_numpy(), values.to_numpy(), qualities.to_numpy())
    cheap = [
        ("select", lambda: {"Timestamp": PrecomputedColumn(converted), "Value": values, "Quality": qualities},
         with_due_collection(lambda table: dead_band.compress_dataframe_cython(table, **limits)),
         checked("the selection alone")),
        ("floor", lambda: columns, lambda arrays: [np.max(array) for array in arrays], None),
    ]
    cheap_times = interleaved_times(cheap, repeat)
    row["select_over_floor"] = paired_ratio(cheap_times, "select", "floor")
    times.update(cheap_times)

    # (6) the conversion alone, (7) and (8) its memory floors.
    timestamps = base["Timestamp"]
    counts = timestamps.array.asi8

    def check_conversion(table):
        if not np.array_equal(table["Timestamp"].to_numpy(), converted.to_numpy()):
            raise AssertionError(f"{shape}, {n} rows: the conversion alone differs from the end-to-end one")

    def convert(table):
        dead_band.compress_dataframe_cython(table, **limits)
        return table

    def copy_counts(source):
        target = np.empty_like(source)
        np.copyto(target, source)
        return target

    def floor4(arrays):
        return copy_counts(arrays[0]), np.max(arrays[1]), np.max(arrays[2])

    conversion = [
        ("convert", lambda: {"Timestamp": timestamps, "Value": NoArrayColumn(), "Quality": NoArrayColumn()},
         convert, check_conversion),
        ("copy", lambda: counts, copy_counts, None),
        ("floor4", lambda: (counts, columns[1], columns[2]), floor4, None),
    ]
    conversion_times = interleaved_times(conversion, repeat)
    times.update(conversion_times)
    for name, runs in times.items():
        row[f"{name}_s"] = statistics.median(runs)
        row[f"{name}_runs"] = len(runs)
    row["convert_ns_per_row"] = row["convert_s"] / n * 1e9
    row["e2e_over_select_and_copy"] = row["e2e_s"] / (row["select_s"] + row["copy_s"])
    row["e2e_over_floor4"] = row["e2e_s"] / row["floor4_s"]

    if with_memory:
        peak, result = traced_peak(lambda df: dead_band.compress_dataframe_cython(df, **limits), fresh_copy())
        checked("the traced run")(result)
        row["peak_bytes"] = peak
        row["result_list_bytes"] = result_list_bytes(result)
        del result
        row["converted_column_bytes"] = converted.to_numpy().nbytes
        row["boxed_bytes"] = n * boxed_bytes_per_row(base, converter)
        row["allowance_bytes"] = row["result_list_bytes"] + row["converted_column_bytes"] + row["boxed_bytes"]
        row["apply_peak_bytes"] = None
        if with_apply:
            apply_peak, converted_again = traced_peak(lambda df: df["Timestamp"].apply(converter), fresh_copy())
            del converted_again
            row["apply_peak_bytes"] = apply_peak
    return row


# ------------------------------------------------------------ reporting

def _ms(seconds):
    if seconds is None:
        return "skipped"
    if seconds >= 100:
        return f"{seconds * 1e3:,.0f}"
    if seconds >= 0.1:
        return f"{seconds * 1e3:,.1f}"
    return f"{seconds * 1e3:.3f}"


def _ratio(value):
    return "-" if value is None else f"{value:.3f}"


def _mb(value):
    return "-" if value is None else f"{value / 2**20:,.1f}"


COLUMNS = [
    ("shape", 14, lambda r: r["shape"]),
    ("rows", 10, lambda r: f"{r['rows']:,}"),
    ("kept", 7, lambda r: f"{100 * r['retained'] / r['rows']:.2f}%"),
    ("(1) e2e ms", 11, lambda r: _ms(r["e2e_s"])),
    ("(2) apply ms", 12, lambda r: _ms(r["apply_s"])),
    ("(3) python ms", 13, lambda r: _ms(r["python_s"])),
    ("(4) select ms", 13, lambda r: _ms(r["select_s"])),
    ("(5) floor ms", 12, lambda r: _ms(r["floor_s"])),
    ("(6) conv ns/row", 15, lambda r: f"{r['convert_ns_per_row']:.1f}"),
    ("(7) copy ms", 11, lambda r: _ms(r["copy_s"])),
    ("(8) floor4 ms", 13, lambda r: _ms(r["floor4_s"])),
    ("(2)/(1)", 7, lambda r: "-" if r["apply_over_e2e"] is None else f"{r['apply_over_e2e']:.0f}"),
    ("(1)/(3)", 7, lambda r: _ratio(r["e2e_over_python"])),
    ("(4)/(5)", 7, lambda r: _ratio(r["select_over_floor"])),
    ("(1)/((4)+(7))", 13, lambda r: _ratio(r["e2e_over_select_and_copy"])),
    ("(1)/(8)", 7, lambda r: _ratio(r["e2e_over_floor4"])),
    ("peak(1) MB", 10, lambda r: _mb(r.get("peak_bytes"))),
    ("allowed MB", 10, lambda r: _mb(r.get("allowance_bytes"))),
    ("apply peak MB", 13, lambda r: _mb(r.get("apply_peak_bytes"))),
]


def format_table(rows):
    header = " ".join(f"{name:>{width}}" for name, width, _ in COLUMNS)
    lines = [header, "-" * len(header)]
    for row in rows:
        lines.append(" ".join(f"{get(row):>{width}}" for _, width, get in COLUMNS))
    skipped = {row["python_skipped"] for row in rows if row.get("python_skipped")}
    for reason in sorted(skipped):
        lines.append(f"(3) {reason}")
    untimed = [f"{row['rows']:,}" for row in rows if row["apply_s"] is None]
    if untimed:
        lines.append(f"(2) skipped above --apply-max-size: {', '.join(sorted(set(untimed)))} rows")
    return "\n".join(lines)


def _find(rows, shape, n):
    for row in rows:
        if row["shape"] == shape and row["rows"] == n:
            return row
    return None


def check_targets(rows):
    """Each target with its figures and verdict."""
    targets = []

    def add(name, figures, met):
        targets.append({"target": name, "figures": figures,
                        "verdict": "not measured" if met is None else ("met" if met else "MISSED")})

    for shape in ("realistic", "flat"):
        row = _find(rows, shape, 10**7)
        add(f"selection alone within 3x the memory floor at 10^7 rows, {shape}",
            None if row is None else f"(4)/(5) = {row['select_over_floor']:.2f}",
            None if row is None else row["select_over_floor"] <= 3.0)

    row = _find(rows, "realistic", 10**6)
    speed_up = None if row is None else row["apply_over_e2e"]
    add("end to end at least 50x faster than the apply floor at 10^6 rows, realistic",
        None if speed_up is None else f"(2)/(1) = {speed_up:.0f}",
        None if speed_up is None else speed_up >= 50)
    add("end to end within 2x the selection alone + the conversion's memory floor at 10^6 rows, realistic",
        None if row is None else f"(1)/((4)+(7)) = {row['e2e_over_select_and_copy']:.2f}",
        None if row is None else row["e2e_over_select_and_copy"] <= 2.0)
    flat = _find(rows, "flat", 10**7) or _find(rows, "flat", 10**6)
    add("end to end within 4x the memory floor of its four columns, flat (10^7 rows, else 10^6)",
        None if flat is None else f"(1)/(8) = {flat['e2e_over_floor4']:.2f} at {flat['rows']:,} rows",
        None if flat is None else flat["e2e_over_floor4"] <= 4.0)

    timed = [r for r in rows if r["e2e_over_python"] is not None]
    if timed:
        worst = max(timed, key=lambda r: r["e2e_over_python"])
        untimed = [f"{r['shape']} {r['rows']:,}" for r in rows if r["e2e_over_python"] is None]
        figures = f"largest (1)/(3) = {worst['e2e_over_python']:.3f} ({worst['shape']}, {worst['rows']:,} rows)"
        if untimed:
            figures += "; pure Python skipped at " + ", ".join(untimed)
        add("end to end faster than pure Python at every size", figures,
            all(r["e2e_over_python"] < 1.0 for r in timed) and not untimed)
    else:
        add("end to end faster than pure Python at every size", None, None)

    traced = [r for r in rows if "peak_bytes" in r and r["apply_peak_bytes"] is not None]
    if traced:
        over = [r for r in traced if r["peak_bytes"] > r["allowance_bytes"]]
        worst = max(traced, key=lambda r: r["peak_bytes"] / r["allowance_bytes"])
        scratch = (worst["apply_peak_bytes"] - worst["converted_column_bytes"] - worst["boxed_bytes"]) / worst["rows"]
        add("peak of (1) beyond its input not more than result list + converted column + boxed elements",
            f"largest peak/allowed = {worst['peak_bytes'] / worst['allowance_bytes']:.3f} ({worst['shape']}, "
            f"{worst['rows']:,} rows: {_mb(worst['peak_bytes'])} MB of {_mb(worst['allowance_bytes'])} MB); "
            f"apply alone takes {scratch:.1f} bytes/row beyond its boxed elements and converted column",
            not over)
        own = max(traced, key=lambda r: (r["peak_bytes"] - r["apply_peak_bytes"] - r["result_list_bytes"]) / r["rows"])
        excess = (own["peak_bytes"] - own["apply_peak_bytes"] - own["result_list_bytes"]) / own["rows"]
        add("no copy of any column: peak of (1) not more than the apply floor's peak + the result list",
            f"largest excess = {excess:.3f} bytes/row ({own['shape']}, {own['rows']:,} rows; a column copy is 8)",
            excess < 1.0)

    for key, label in (("e2e_s", "(1)"), ("select_s", "(4)")):
        for shape in SHAPES:
            small, large = _find(rows, shape, 10**6), _find(rows, shape, 10**7)
            growth = None if small is None or large is None else large[key] / small[key]
            add(f"linear growth: {label} at 10^7 within 12x its 10^6 figure, {shape}",
                None if growth is None else f"10^7 / 10^6 = {growth:.2f}",
                None if growth is None else growth <= 12.0)
    return targets


def format_targets(targets):
    lines = ["Targets"]
    for target in targets:
        figures = f": {target['figures']}" if target["figures"] else ""
        lines.append(f"  [{target['verdict']}] {target['target']}{figures}")
    return "\n".join(lines)


def tools_section():
    """Rows of benchmarks/tools_bench.py's tools_rows() and their printed
    form; None and the error when they cannot be had (dead_band_tools not
    importable, say): that part never aborts the rest."""
    try:
        import tools_bench

        rows = list(tools_bench.tools_rows())
        printed = io.StringIO()
        tools_bench.print_table(rows, out=printed)
    except Exception as error:
        return None, f"tools_bench.tools_rows failed: {type(error).__name__}: {error}"
    return rows, "Rows of benchmarks/tools_bench.py (dead_band_tools)\n" + printed.getvalue().rstrip("\n")


def machine():
    return {
        "cores": os.cpu_count(),
        "cpu": _cpu_name(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pandas": pd.__version__,
        "platform": platform.platform(),
        "module": getattr(dead_band, "__file__", None),
    }


def _cpu_name():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description="Benchmarks of dead_band.compress_dataframe_cython.")
    parser.add_argument("--sizes", type=int, nargs="+", default=DEFAULT_SIZES)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=SHAPES)
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed runs per figure (default 5, and 3 at 10^7 rows and more)")
    parser.add_argument("--python-max-size", type=int, default=None)
    parser.add_argument("--apply-max-size", type=int, default=None)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--failure-count", type=int, default=20000)
    parser.add_argument("--no-tools", action="store_true",
                        help="leave out the rows of benchmarks/tools_bench.py, which runs them on its own")
    benchmark_json.add_option(parser)
    args = parser.parse_args(argv)
    if args.repeat is not None and args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if any(n < 1 for n in args.sizes):
        parser.error("--sizes must be positive")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    info = machine()
    print(f"dead_band benchmarks: {info['cores']} cores, {info['cpu']}, Python {info['python']}, "
          f"numpy {info['numpy']}, pandas {info['pandas']}", flush=True)

    # First, so that its first failures are the first of the process.
    failures = failure_paths.failure_rows(args.failure_count)

    converter = module_converter()
    rows = []
    for n in args.sizes:
        repeat = args.repeat if args.repeat is not None else (3 if n >= 10**7 else 5)
        for shape in args.shapes:
            started = time.perf_counter()
            rows.append(measure(shape, n, converter, repeat, args.python_max_size, args.apply_max_size,
                                not args.no_memory))
            print(f"  measured {shape} at {n:,} rows in {time.perf_counter() - started:.1f} s",
                  file=sys.stderr, flush=True)
    rows.sort(key=lambda r: (SHAPES.index(r["shape"]), r["rows"]))

    print()
    print("Times are medians in milliseconds; (1) end to end, (2) apply floor, (3) pure Python, "
          "(4) selection alone, (5) memory floor (np.max over each column), (6) the conversion alone, "
          "(7) its memory floor (np.copyto), (8) the four columns' memory floor.")
    print(format_table(rows))
    print()
    targets = check_targets(rows)
    print(format_targets(targets))
    print()
    print(failure_paths.format_rows(failures))
    tools_rows, tools_text = (None, None) if args.no_tools else tools_section()
    if tools_text is not None:
        print()
        print(tools_text)

    if args.json is not None:
        benchmark_json.write(args.json, "run", {"rows": rows, "targets": targets, "failure_paths": failures,
                                                "tools": tools_rows, "tools_text": tools_text}, info)
        print(f"\nwrote {args.json}")


if __name__ == "__main__":
    main()

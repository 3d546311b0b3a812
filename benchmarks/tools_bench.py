"""Benchmarks of dead_band_tools: `select` against a memory floor, and
`compress_tags` with one worker thread against all cores.

The floor is one numpy reduction over each of the three columns: the least
any pass that reads them all must take.  Where numba is installed, a plain
numba loop of the same rule runs beside `select` on three series (a random
walk that keeps one row in about thirty, one that keeps every row, a flat one
that keeps a row an hour, by the time limit) at 10^4 to 10^7 rows (numba is no dependency of
the project; the rows are left out without it).  `compress_tags` runs on 1,000
tags of 10^4 rows, laid out in tag blocks and interleaved in time, with the
tags as categorical and as str; and, tags categorical, on smaller and larger
tags (100 of 10^3 rows, 100 of 10^4, 10 of 10^6) with 1, 2, 4 and all
cores' workers, each round running every worker count once in turn.  Where
numba is installed, `compress_tags` also runs on 100,000 tags of 10 rows
(interleaved and in blocks, tags categorical and str) beside a numba loop
over a state array (each tag code's last kept timestamp, value and quality)
that codes the tags, keeps the same rows and takes them from the table;
`--many-tags` runs only that case.

`tools_rows(sizes)` returns one dict per measured case, with the keys

    case           "memory floor", "select", "numba loop" (with the series beside the numba rows),
                   "select, ..." (many series, threaded or not)
                   or "compress_tags LAYOUT, TAG DTYPE" ("..., many tags" and "numba state loop ..." beside it)
    rows           rows compressed (or reduced, for the floor)
    tags           series in the table (1 for select and the floor)
    workers        threads used
    seconds        best wall time of the repeats
    rows_per_s     rows / seconds
    vs_floor       seconds / floor seconds (select and the numba loop, else None)
    speedup        one-thread seconds / seconds (threaded select and compress_tags); the numba loop's
                   seconds / select's or compress_tags' (numba rows: above 1 where ours is faster); else None
    retained       rows retained (None for the floor)
    faults         minor page faults of one call (select and the numba loop, else None):
                   each fresh page of the result costs one

`small_call_rows()` returns, where numba is installed, the time of one
`select` call and of one numba call at 10, 100 and 10^4 rows, for int64 and
datetime64[ms] timestamps, and their ratio: the fixed cost of a call, which
callers that push small chunks pay on every one.

`python benchmarks/tools_bench.py` prints them as tables, and the ratio of
`compress_tags` to the numba state loop for each many-tags case;
`--small-calls` runs only the small calls, `--many-tags` only the many-tags
cases, `--quick` every case at its smallest size; `--json PATH` also writes both lists as JSON (benchmark_json.py).
"""
import argparse
import os
import resource
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import benchmark_json
import numpy as np
import pandas as pd

import dead_band_tools

# all_cores is read from the module; the package loads it only when a name of it is first used.
import dead_band_tools._frames

try:
    import numba
except ImportError:
    numba = None

DEFAULT_SIZES = {"select_rows": 10**7, "tags": 1_000, "rows_per_tag": 10**4, "threaded_rows": 10**6,
                 "numba_rows": (10**4, 10**5, 10**6, 10**7), "tag_sizes": ((100, 10**3), (100, 10**4), (10, 10**6)),
                 "many_tags": (100_000, 10)}
QUICK_SIZES = {"select_rows": 10**4, "tags": 10, "rows_per_tag": 100, "threaded_rows": 10**4, "numba_rows": (10**4,),
               "tag_sizes": ((10, 100),), "many_tags": (100, 10)}
DEAD_BAND = 0.5
REPEATS = 5


def _best_seconds(run, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def _random_walk(rng, shape):
    """Values that cross a dead band of 0.5 every few tens of rows."""
    return np.cumsum(rng.normal(0.0, 0.1, size=shape), axis=0)


def _qualities(rng, rows):
    return np.where(rng.random(rows) < 0.001, 0, 192).astype(np.int64)


def _minor_faults(run):
    """The minor page faults of one call of `run`."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    run()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


def _row(case, rows, tags, workers, seconds, retained, vs_floor=None, speedup=None, faults=None):
    return {"case": case, "rows": rows, "tags": tags, "workers": workers, "seconds": seconds,
            "rows_per_s": rows / seconds, "vs_floor": vs_floor, "speedup": speedup, "retained": retained,
            "faults": faults}


def select_rows(rows, rng):
    """`select` on int64 milliseconds one second apart, against one reduction per column."""
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    values = _random_walk(rng, rows)
    qualities = _qualities(rng, rows)

    floor = _best_seconds(lambda: (timestamps.sum(), values.sum(), qualities.sum()))
    retained = len(dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND))
    seconds = _best_seconds(lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND))
    faults = _minor_faults(lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND))
    return [
        _row("memory floor", rows, 1, 1, floor, None),
        _row("select", rows, 1, 1, seconds, retained, vs_floor=seconds / floor, faults=faults),
    ]


def _numba_select():
    """The rule of `select` on int64 milliseconds, float64 values and int64 qualities, as a plain numba loop."""
    @numba.njit(cache=False, nogil=True)
    def kept(timestamps, values, qualities, dead_band, min_time_ms, max_time_ms):
        out = np.empty(len(timestamps), dtype=np.int64)
        count = 0
        last_t, last_v, last_q = 0, 0.0, 0
        for i in range(len(timestamps)):
            t, v, q = timestamps[i], values[i], qualities[i]
            if count > 0:
                distance = abs(t - last_t)
                changed = (distance > max_time_ms or abs(np.float32(v - last_v)) > dead_band
                           or np.isnan(v) != np.isnan(last_v) or q != last_q)
                if not (changed and distance > min_time_ms):
                    continue
            out[count] = i
            count += 1
            last_t, last_v, last_q = t, v, q
        return out[:count]
    return kept


def _good(rows):
    return np.full(rows, 192, dtype=np.int64)


# The series the numba loop runs on: (name, (values, qualities) of n rows).
NUMBA_SERIES = (
    ("walk", lambda rng, rows: (_random_walk(rng, rows), _qualities(rng, rows))),
    ("every row kept", lambda rng, rows: (np.where(np.arange(rows) % 2 == 0, 5.0, -5.0), _good(rows))),
    ("flat", lambda rng, rows: (np.full(rows, 20.0), _good(rows))),
)


def _numba_case(kept, series, columns_of, rows, rng):
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    values, qualities = columns_of(rng, rows)
    limits = (DEAD_BAND, 0, 3_600_000)  # select's default time limits, in milliseconds
    expected = dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND)
    if not np.array_equal(kept(timestamps, values, qualities, *limits), expected):
        raise AssertionError(f"the numba loop keeps other rows than select ({series})")
    # Small calls repeat until they have run long enough to time.
    repeats = max(REPEATS, min(1000, 10**6 // rows))
    floor = _best_seconds(lambda: (timestamps.sum(), values.sum(), qualities.sum()), repeats)
    native = _best_seconds(lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND),
                           repeats)
    looped = _best_seconds(lambda: kept(timestamps, values, qualities, *limits), repeats)
    return [
        _row(f"memory floor, {series}", rows, 1, 1, floor, None),
        _row(f"select, {series}", rows, 1, 1, native, len(expected), vs_floor=native / floor,
             faults=_minor_faults(lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND))),
        _row(f"numba loop, {series}", rows, 1, 1, looped, len(expected), vs_floor=looped / floor,
             speedup=looped / native, faults=_minor_faults(lambda: kept(timestamps, values, qualities, *limits))),
    ]


def numba_rows(sizes, rng):
    """`select` beside the numba loop on each series, each against the memory floor; the loop's rows must equal
    select's.  The numba row's speed-up is its time over select's: above 1 where select is faster."""
    if numba is None:
        return []
    kept = _numba_select()
    return [row for series, columns_of in NUMBA_SERIES for rows in sizes
            for row in _numba_case(kept, series, columns_of, rows, rng)]


# Small calls: the rows of each call, and the calls of one timed round: enough
# for a round to last some milliseconds, far above the timer's grain, and at
# most as many as keep a whole run within a minute.
SMALL_CALL_ROWS = (10, 100, 10**4)
SMALL_CALLS_PER_ROUND = 20_000
SMALL_CALL_ROWS_PER_ROUND = 200_000
SMALL_CALL_ROUNDS = 9
SMALL_CALL_TIMESTAMPS = ("int64", "datetime64[ms]")


def _per_call_seconds(runs, calls):
    """The best time of one call of each of `runs`, after a round of each untimed; the runs take turns in each
    round, so that a machine's changing load falls on all of them alike."""
    for run in runs:
        for _ in range(calls):
            run()
    best = [float("inf")] * len(runs)
    for _ in range(SMALL_CALL_ROUNDS):
        for position, run in enumerate(runs):
            start = time.perf_counter()
            for _ in range(calls):
                run()
            best[position] = min(best[position], (time.perf_counter() - start) / calls)
    return best


def _small_call_case(kept, timestamps, values, qualities):
    """(select's seconds, the numba loop's seconds) of one call on these columns."""
    limits = (DEAD_BAND, 0, 3_600_000)  # select's default time limits, in milliseconds

    def numba_call():
        counts = timestamps if timestamps.dtype == np.int64 else timestamps.view(np.int64)
        return kept(counts, values, qualities, *limits)

    expected = dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND)
    if not np.array_equal(numba_call(), expected):
        raise AssertionError(f"the numba loop keeps other rows than select ({timestamps.dtype}, {len(values)} rows)")
    calls = min(SMALL_CALLS_PER_ROUND, max(10, SMALL_CALL_ROWS_PER_ROUND // len(values)))
    return _per_call_seconds([lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=DEAD_BAND),
                              numba_call], calls)


def small_call_rows(row_counts=SMALL_CALL_ROWS):
    """The time of one `select` call and of one call of the numba loop on the same columns (int64 milliseconds or
    datetime64[ms] timestamps, float64 values, int64 qualities), and their ratio: what a caller that pushes small
    chunks pays per call.  The numba loop takes the int64 view of datetime64 timestamps, made within its call."""
    if numba is None:
        return []
    kept = _numba_select()
    rng = np.random.default_rng(2024)
    found = []
    for rows in row_counts:
        milliseconds = np.arange(rows, dtype=np.int64) * 1000
        values, qualities = _random_walk(rng, rows), _qualities(rng, rows)
        for stamp_dtype in SMALL_CALL_TIMESTAMPS:
            select_seconds, numba_seconds = _small_call_case(kept, milliseconds.astype(stamp_dtype), values,
                                                             qualities)
            found.append({"timestamps": stamp_dtype, "rows": rows, "select_us": select_seconds * 1e6,
                          "numba_us": numba_seconds * 1e6, "ratio": select_seconds / numba_seconds})
    return found


def print_small_calls(rows, out=sys.stdout):
    header = f"{'small calls: timestamps':<24} {'rows':>7} {'select us':>10} {'numba us':>9} {'select/numba':>12}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for row in rows:
        print(f"{row['timestamps']:<24} {row['rows']:>7} {row['select_us']:>10.2f} {row['numba_us']:>9.2f} "
              f"{row['ratio']:>12.2f}", file=out)


def threaded_select_rows(series, rows, rng):
    """`select` on `series` separate arrays, one after another and from one thread each.

    The speed-up shows that the loop runs without the interpreter lock.
    """
    columns = [(np.arange(rows, dtype=np.int64) * 1000, _random_walk(rng, rows), _qualities(rng, rows))
               for _ in range(series)]

    def one(column):
        return dead_band_tools.select(*column, dead_band=DEAD_BAND)

    retained = sum(len(one(column)) for column in columns)
    alone = _best_seconds(lambda: [one(column) for column in columns])
    with ThreadPoolExecutor(max_workers=series) as pool:
        threaded = _best_seconds(lambda: list(pool.map(one, columns)))
    return [
        _row("select, series one by one", series * rows, series, 1, alone, retained, speedup=1.0),
        _row("select, one thread per series", series * rows, series, series, threaded, retained,
             speedup=alone / threaded),
    ]


def tag_table(tags, rows_per_tag, rng, layout):
    """A long table of `tags` series of `rows_per_tag` rows each, one second apart.

    layout "blocks": each tag's rows together (sorted by tag, then time);
    "interleaved": ordered by time, the tags taking turns, as a historian
    exports them.
    """
    names = np.array([f"tag{number:05d}" for number in range(tags)], dtype=object)
    stamps = np.arange(rows_per_tag, dtype=np.int64) * 1000
    walks = _random_walk(rng, (rows_per_tag, tags))
    if layout == "blocks":
        tag_column, stamp_column, values = np.repeat(names, rows_per_tag), np.tile(stamps, tags), walks.T.ravel()
    else:
        tag_column, stamp_column, values = np.tile(names, rows_per_tag), np.repeat(stamps, tags), walks.ravel()
    return pd.DataFrame({
        "Tag": tag_column,
        "Timestamp": pd.to_datetime(stamp_column, unit="ms"),
        "Value": values,
        "Quality": _qualities(rng, tags * rows_per_tag),
    })


def tag_frames(tags, rows_per_tag, rng, layouts):
    """(layout, tag dtype, table) for each layout of `layouts`, the tags as categories and as strings."""
    for layout in layouts:
        table = tag_table(tags, rows_per_tag, rng, layout)
        for dtype in ("category", "str"):
            yield layout, dtype, table.astype({"Tag": dtype})


def compress_tags_rows(tags, rows_per_tag, rng):
    """`compress_tags` with 1 worker and with all cores, per layout and tag dtype."""
    cores = dead_band_tools._frames.all_cores()
    found = []
    for layout, dtype, frame in tag_frames(tags, rows_per_tag, rng, ("blocks", "interleaved")):
        retained = len(dead_band_tools.compress_tags(frame, dead_band=DEAD_BAND))
        times = {}
        for workers in sorted({1, cores}):
            times[workers] = _best_seconds(
                lambda frame=frame, workers=workers: dead_band_tools.compress_tags(
                    frame, dead_band=DEAD_BAND, workers=workers), repeats=3)
            found.append(_row(f"compress_tags {layout}, {dtype}", len(frame), tags, workers, times[workers],
                              retained, speedup=times[1] / times[workers]))
    return found


def _median_seconds(runs, rounds=REPEATS):
    """The median wall time of each of `runs`, run one after another in each round."""
    times = [[] for _ in runs]
    for _ in range(rounds):
        for run, found in zip(runs, times):
            start = time.perf_counter()
            run()
            found.append(time.perf_counter() - start)
    return [statistics.median(found) for found in times]


def tag_size_rows(tag_sizes, rng):
    """`compress_tags` on categorical tags of several counts and lengths, with several worker counts."""
    worker_counts = sorted({1, 2, 4, dead_band_tools._frames.all_cores()})
    found = []
    for tags, rows_per_tag in tag_sizes:
        for layout in ("blocks", "interleaved"):
            frame = tag_table(tags, rows_per_tag, rng, layout).astype({"Tag": "category"})
            retained = len(dead_band_tools.compress_tags(frame, dead_band=DEAD_BAND))
            times = _median_seconds([
                lambda frame=frame, workers=workers: dead_band_tools.compress_tags(frame, dead_band=DEAD_BAND,
                                                                                   workers=workers)
                for workers in worker_counts])
            found += [_row(f"compress_tags {layout}, median", len(frame), tags, workers, seconds, retained,
                           speedup=times[0] / seconds) for workers, seconds in zip(worker_counts, times)]
    return found


def _numba_tag_states():
    """The rule of `select` per tag code, as a plain numba loop over a state array: each code's last kept
    timestamp, value and quality (int64 milliseconds, float64 values, int64 qualities)."""
    @numba.njit(cache=False, nogil=True)
    def kept(codes, tags, timestamps, values, qualities, dead_band, min_time_ms, max_time_ms):
        out = np.empty(len(timestamps), dtype=np.int64)
        seen = np.zeros(tags, dtype=np.bool_)
        last_t = np.zeros(tags, dtype=np.int64)
        last_v = np.zeros(tags, dtype=np.float64)
        last_q = np.zeros(tags, dtype=np.int64)
        count = 0
        for i in range(len(timestamps)):
            code, t, v, q = codes[i], timestamps[i], values[i], qualities[i]
            if seen[code]:
                distance = abs(t - last_t[code])
                changed = (distance > max_time_ms or abs(np.float32(v - last_v[code])) > dead_band
                           or np.isnan(v) != np.isnan(last_v[code]) or q != last_q[code])
                if not (changed and distance > min_time_ms):
                    continue
            seen[code] = True
            out[count] = i
            count += 1
            last_t[code], last_v[code], last_q[code] = t, v, q
        return out[:count]
    return kept


def _numba_compress_tags(kept, frame):
    """The rows of `frame` that the numba state loop keeps, the tags coded as a plain pandas user would."""
    tags = frame["Tag"]
    codes = tags.cat.codes.to_numpy() if isinstance(tags.dtype, pd.CategoricalDtype) else pd.factorize(tags)[0]
    stamps = frame["Timestamp"].to_numpy().astype("datetime64[ms]").view(np.int64)
    positions = kept(codes, int(codes.max()) + 1, stamps, frame["Value"].to_numpy(), frame["Quality"].to_numpy(),
                     DEAD_BAND, 0, 3_600_000)  # compress_tags' default time limits, in milliseconds
    return frame.iloc[positions]


def many_tags_rows(tags, rows_per_tag, rng):
    """`compress_tags` (all cores) beside the numba state loop on many short tags, per layout and tag dtype; the
    loop's rows must equal compress_tags'.  The numba row's speed-up is its time over compress_tags'."""
    if numba is None:
        return []
    kept = _numba_tag_states()
    cores = dead_band_tools._frames.all_cores()
    found = []
    for layout, dtype, frame in tag_frames(tags, rows_per_tag, rng, ("interleaved", "blocks")):
        expected = dead_band_tools.compress_tags(frame, dead_band=DEAD_BAND)
        if not expected.equals(_numba_compress_tags(kept, frame)):
            raise AssertionError(f"the numba state loop keeps other rows than compress_tags ({layout}, {dtype})")
        times = _median_seconds([lambda frame=frame: dead_band_tools.compress_tags(frame, dead_band=DEAD_BAND),
                                 lambda frame=frame: _numba_compress_tags(kept, frame)], rounds=9)
        found += [
            _row(f"compress_tags {layout}, {dtype}, many tags", len(frame), tags, cores, times[0], len(expected)),
            _row(f"numba state loop {layout}, {dtype}", len(frame), tags, 1, times[1], len(expected),
                 speedup=times[1] / times[0]),
        ]
    return found


def print_ratios(rows, out=sys.stdout):
    """compress_tags' time over the numba state loop's, for each many-tags case (below 1 where ours is faster)."""
    for row in rows:
        if row["case"].startswith("numba state loop "):
            print(f"compress_tags / numba state loop, {row['case'].removeprefix('numba state loop ')}: "
                  f"{1 / row['speedup']:.2f}x", file=out)


def tools_rows(sizes=None):
    """Measure the dead_band_tools cases; `sizes` overrides DEFAULT_SIZES keys."""
    chosen = dict(DEFAULT_SIZES, **(sizes or {}))
    rng = np.random.default_rng(2024)
    cores = dead_band_tools._frames.all_cores()
    return (select_rows(chosen["select_rows"], rng)
            + numba_rows(chosen["numba_rows"], rng)
            + threaded_select_rows(cores, chosen["threaded_rows"], rng)
            + compress_tags_rows(chosen["tags"], chosen["rows_per_tag"], rng)
            + tag_size_rows(chosen["tag_sizes"], rng)
            + many_tags_rows(*chosen["many_tags"], rng))


def _shown(value, form):
    return "-" if value is None else format(value, form)


def print_table(rows, out=sys.stdout):
    header = f"{'case':<44} {'rows':>10} {'tags':>6} {'workers':>7} {'seconds':>9} {'Mrows/s':>8} " \
             f"{'vs floor':>8} {'speed-up':>8} {'retained':>9} {'faults':>7}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for row in rows:
        print(f"{row['case']:<44} {row['rows']:>10} {row['tags']:>6} {row['workers']:>7} {row['seconds']:>9.4f} "
              f"{row['rows_per_s'] / 1e6:>8.1f} {_shown(row['vs_floor'], '.2f'):>8} "
              f"{_shown(row['speedup'], '.2f'):>8} {_shown(row['retained'], 'd'):>9} "
              f"{_shown(row['faults'], 'd'):>7}", file=out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small-calls", action="store_true",
                        help="time only one small select call against one numba call (needs numba)")
    parser.add_argument("--many-tags", action="store_true",
                        help="run only compress_tags on 100,000 tags of 10 rows beside the numba state loop")
    parser.add_argument("--quick", action="store_true",
                        help="every case at its smallest size: shows that the script runs, its figures mean little")
    benchmark_json.add_option(parser)
    arguments = parser.parse_args()
    sizes = QUICK_SIZES if arguments.quick else DEFAULT_SIZES
    print(f"cores available: {dead_band_tools._frames.all_cores()} (os.cpu_count() = {os.cpu_count()})")
    if numba is not None:
        print(f"numba {numba.__version__}")
    elif arguments.small_calls or arguments.many_tags:
        sys.exit(f"--{'small-calls' if arguments.small_calls else 'many-tags'} compares with a numba loop: "
                 "install numba")
    if arguments.many_tags:
        measured = many_tags_rows(*sizes["many_tags"], np.random.default_rng(2024))
    elif not arguments.small_calls:
        measured = tools_rows(sizes)
    if not arguments.small_calls:
        print_table(measured)
        print_ratios(measured)
    small_calls = [] if arguments.many_tags else small_call_rows()
    if not arguments.many_tags:
        print_small_calls(small_calls)
    if arguments.json is not None:
        benchmark_json.write(arguments.json, "tools_bench",
                             {"rows": [] if arguments.small_calls else measured, "small_calls": small_calls},
                             {"cores_available": dead_band_tools._frames.all_cores()})

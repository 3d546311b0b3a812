"""The swinging door's native walk beside a numba loop of each variant.

For strict, classic and reach, `dead_band_tools.swinging_door(...)` on
numpy columns (int64 milliseconds, float64 values, int64 qualities) runs
beside a plain numba loop of the same variant at 10^5, 10^6 and 10^7 rows
of two series:

- a random walk, one reading a second, with a bad quality on about one
  row in a thousand (each such row ends two segments), deviation 0.5;
- the bundled machine-temperature sample (real readings every 5 minutes,
  with the hour it repeats), laid end to end until the size is reached,
  deviation 1% of its span, max_time off (so that the door, not the
  heartbeat, ends the segments).

The numba loops are test-only code that states each variant as a numba
user would write it: the same door test, quality changes, time steps
back, max_time and NaN runs, but min_time 0 only, no chunks and no
streaming state.  Before any timing, each loop's kept rows must equal
ours on the same data: a loop that keeps other rows is no comparison.
numba is no dependency of the project: without it the script says so and
prints our times alone.

Each figure is the best of `--repeat` runs; ours and numba's take turns,
so that both see the same load of a shared machine.  Run it pinned to one
core (`taskset -c K python benchmarks/swinging_door_speed.py`); the load
average is printed before and after.  `ours / numba` is our time over the
loop's: below 1.5 is the aim.

`python benchmarks/swinging_door_speed.py [--sizes N ...] [--repeat N] [--json PATH]`
"""
import argparse
import math
import os
import pathlib
import time

import benchmark_json
import numpy as np
import pandas as pd

import dead_band_tools

try:
    import numba
except ImportError:  # numba is optional: the loops beside ours are then left out
    numba = None

SAMPLE = pathlib.Path(dead_band_tools.__file__).parent / "data" / "machine_temperature.csv"
VARIANTS = ("strict", "classic", "reach")
# The most readings that trail the reach variant's last candidate (as natively).
LONGEST_TRAIL = 2**16
NO_MAX_TIME = np.iinfo(np.int64).max


# The series ---------------------------------------------------------------------------------------------------

def random_walk(rows, seed=2024):
    rng = np.random.default_rng(seed)
    timestamps = 1_700_000_000_000 + np.arange(rows, dtype=np.int64) * 1000
    values = np.cumsum(rng.normal(0.0, 0.1, rows))
    qualities = np.where(rng.random(rows) < 0.001, 0, 192).astype(np.int64)
    return timestamps, values, qualities


def sample_laid_end_to_end(rows):
    sample = pd.read_csv(SAMPLE, parse_dates=["Timestamp"])
    stamps = sample["Timestamp"].to_numpy().astype("datetime64[ms]").view(np.int64)
    values = sample["Value"].to_numpy(dtype=np.float64)
    qualities = sample["Quality"].to_numpy(dtype=np.int64)
    copies = -(-rows // len(values))
    period = int(stamps.max() - stamps.min()) + 300_000
    timestamps = (stamps[None, :] + period * np.arange(copies, dtype=np.int64)[:, None]).ravel()[:rows]
    return timestamps, np.tile(values, copies)[:rows], np.tile(qualities, copies)[:rows]


def series_cases(rows):
    """(name, columns, deviation, max_time in seconds, max_time in ms for the loops)."""
    walk = random_walk(rows)
    sample = sample_laid_end_to_end(rows)
    finite = sample[1][np.isfinite(sample[1])]
    return [("random walk", walk, 0.5, 3600, 3_600_000),
            ("machine temperature", sample, 0.01 * float(finite.max() - finite.min()), math.inf, NO_MAX_TIME)]


# The numba loops ------------------------------------------------------------------------------------------------

JOINS, TRAILS, ENDS, ENDS_AFTER_RUN = 0, 1, 2, 3


def numba_loops():
    """{variant: loop(timestamps, values, qualities, deviation, max_ms) -> kept positions}."""

    @numba.njit(nogil=True, inline="always")
    def same_non_finite(value, anchor):
        return (math.isnan(value) and math.isnan(anchor)) or value == anchor

    @numba.njit(nogil=True)
    def door(timestamps, values, qualities, deviation, max_ms, classic):
        rows = len(values)
        kept = np.empty(rows, dtype=np.int64)
        if rows == 0:
            return kept
        kept[0] = 0
        count = 1
        t_a, y_a, q_a = timestamps[0], values[0], qualities[0]
        holding = False
        lower, upper = -math.inf, math.inf
        i = 1
        while i < rows:
            # With min_time 0 the previous reading of the segment is row i - 1.
            t, y = timestamps[i], values[i]
            moves_on = t > timestamps[i - 1] and qualities[i] == q_a and t - t_a <= max_ms
            if holding and moves_on and math.isfinite(y_a) and math.isfinite(y):
                # The common case first: a finite reading after a held one.
                tau = float(t - t_a)
                d = y - y_a
                low = (d - deviation) / tau
                high = (d + deviation) / tau
                if classic:
                    low = max(low, lower)
                    high = min(high, upper)
                    if low <= high:
                        lower, upper = low, high
                        i += 1
                        continue
                else:
                    slope = d / tau
                    if lower <= slope and slope <= upper:
                        lower = max(low, lower)
                        upper = min(high, upper)
                        i += 1
                        continue
                verdict = ENDS
            else:
                verdict = ENDS
                if moves_on:
                    if not math.isfinite(y_a):
                        verdict = JOINS if same_non_finite(y, y_a) else ENDS_AFTER_RUN
                    elif math.isfinite(y):
                        tau = float(t - t_a)
                        d = y - y_a
                        lower = (d - deviation) / tau
                        upper = (d + deviation) / tau
                        verdict = JOINS
            if verdict == JOINS:
                holding = True
                i += 1
                continue
            lower, upper = -math.inf, math.inf
            if verdict == ENDS and holding:
                kept[count] = i - 1
                t_a, y_a, q_a = timestamps[i - 1], values[i - 1], qualities[i - 1]
            else:
                kept[count] = i
                t_a, y_a, q_a = t, y, qualities[i]
                i += 1
            count += 1
            holding = False
        if holding:
            kept[count] = rows - 1
            count += 1
        return kept[:count]

    @numba.njit(nogil=True)
    def reach(timestamps, values, qualities, deviation, max_ms):
        rows = len(values)
        kept = np.empty(rows, dtype=np.int64)
        if rows == 0:
            return kept
        kept[0] = 0
        count = 1
        anchor = 0
        held = -1
        lower, upper = -math.inf, math.inf
        i = 1
        frontier = 1  # the first row not walked yet
        while True:
            while i < rows:
                if i == frontier:
                    frontier += 1
                    if held >= 0 and i - held - 1 >= LONGEST_TRAIL:
                        kept[count] = held
                        count += 1
                        anchor = held
                        held = -1
                        lower, upper = -math.inf, math.inf
                        i = anchor + 1
                        continue
                verdict = ENDS
                if timestamps[i] > timestamps[i - 1]:
                    distance = timestamps[i] - timestamps[anchor]
                    if qualities[i] == qualities[anchor] and distance <= max_ms:
                        y_a = values[anchor]
                        y = values[i]
                        if not math.isfinite(y_a):
                            verdict = JOINS if same_non_finite(y, y_a) else ENDS_AFTER_RUN
                        elif math.isfinite(y):
                            tau = float(distance)
                            d = y - y_a
                            slope = d / tau
                            candidate = lower <= slope and slope <= upper
                            low = max((d - deviation) / tau, lower)
                            high = min((d + deviation) / tau, upper)
                            if candidate or low <= high:
                                verdict = JOINS if candidate else TRAILS
                                lower, upper = low, high
                if verdict == JOINS:
                    held = i
                    i += 1
                    continue
                if verdict == TRAILS:
                    i += 1
                    continue
                lower, upper = -math.inf, math.inf
                if verdict == ENDS and held >= 0:
                    kept[count] = held
                    anchor = held
                    i = held + 1
                else:
                    kept[count] = i
                    anchor = i
                    i += 1
                count += 1
                held = -1
            # The end of the input ends the segment at the last candidate; the readings after it are walked again.
            if held < 0 or held == rows - 1:
                break
            kept[count] = held
            count += 1
            anchor = held
            held = -1
            lower, upper = -math.inf, math.inf
            i = anchor + 1
        if held >= 0:
            kept[count] = held
            count += 1
        return kept[:count]

    return {"strict": lambda t, y, q, e, m: door(t, y, q, e, m, False),
            "classic": lambda t, y, q, e, m: door(t, y, q, e, m, True),
            "reach": reach}


# Timing ---------------------------------------------------------------------------------------------------------

def seconds_of(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def best_in_turns(runs, repeats):
    """The best time of each run, the runs taking turns in every repeat."""
    best = [math.inf] * len(runs)
    for _ in range(repeats):
        for k, run in enumerate(runs):
            best[k] = min(best[k], seconds_of(run))
    return best


def load_average():
    try:
        return os.getloadavg()[0]
    except OSError:
        return None


def measure_variant(loops, name, columns, deviation, max_time, max_ms, variant, repeats):
    """The row of one variant on one series: ours and (where numba is) the loop, taking turns."""
    timestamps, values, qualities = columns

    def ours():
        return dead_band_tools.swinging_door(timestamps, values, qualities, deviation=deviation, max_time=max_time,
                                             variant=variant)
    kept = ours()
    runs = [ours]
    if variant in loops:
        loop = loops[variant]

        def looped():
            return loop(timestamps, values, qualities, deviation, max_ms)
        theirs = looped()
        if not np.array_equal(theirs, kept):
            raise AssertionError(f"the numba loop of {variant} keeps other rows than ours on {name}, "
                                 f"{len(values):,} rows ({len(theirs):,} against {len(kept):,})")
        runs.append(looped)
    times = best_in_turns(runs, repeats)
    numba_seconds = times[1] if len(times) > 1 else None
    return {"series": name, "variant": variant, "rows": len(values), "kept": len(kept), "seconds": times[0],
            "numba_seconds": numba_seconds, "ratio": None if numba_seconds is None else times[0] / numba_seconds}


def measure(sizes, repeats):
    loops = numba_loops() if numba is not None else {}
    return [measure_variant(loops, *case, variant, repeats)
            for rows in sizes for case in series_cases(rows) for variant in VARIANTS]


def print_rows(found, repeats, loads):
    print(f"The swinging door beside a numba loop of the same variant, best of {repeats} in turns "
          f"(load average {loads[0]} at the start, {loads[1]} at the end):")
    print(f"{'series':<20} {'variant':<8} {'rows':>11} {'kept':>9} {'ours ms':>10} {'numba ms':>10} "
          f"{'ours / numba':>13}")
    for row in found:
        numba_ms = "-" if row["numba_seconds"] is None else f"{row['numba_seconds'] * 1e3:.2f}"
        shown = "-" if row["ratio"] is None else f"{row['ratio']:.2f}"
        print(f"{row['series']:<20} {row['variant']:<8} {row['rows']:>11,} {row['kept']:>9,} "
              f"{row['seconds'] * 1e3:>10.2f} {numba_ms:>10} {shown:>13}")
    if numba is None:
        print("numba is not installed: the loops beside ours are left out (pip install numba to compare).")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**5, 10**6, 10**7], help="rows of each series")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each, taking turns (the best counts)")
    benchmark_json.add_option(parser)
    options = parser.parse_args()
    start = load_average()
    found = measure(options.sizes, options.repeat)
    loads = (start, load_average())
    print_rows(found, options.repeat, tuple("-" if load is None else f"{load:.1f}" for load in loads))
    if options.json is not None:
        cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
        benchmark_json.write(options.json, "swinging_door_speed", {
            "repeat": options.repeat, "cpus": cpus, "load_at_end": loads[1], "rows": found},
            {"load_at_start": start})


if __name__ == "__main__":
    main()

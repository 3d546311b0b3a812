"""Benchmarks of swinging-door trending in dead_band_tools.

1. Speed: `swinging_door` (both variants) against `select` on the same
   random walk of 10^7 rows, 8 series of 10^7 / 8 rows in turn and in 8
   threads (the walk runs without the interpreter lock), and against a
   straightforward pure-Python loop of the strict variant on 10^5 rows.
2. What each method keeps at an equal error: for a maximum error e, the dead
   band alone (band e; its step-hold reconstruction is within e), the
   swinging door alone (deviation e; its linear reconstruction is within e)
   and both stages (band e/4 and deviation e/2, within e/2 + 2 x e/4), on the
   bundled machine-temperature sample and on a random walk.  Each row shows
   the rows kept and the largest error of both reconstructions.

`python benchmarks/swinging_door_bench.py [--rows N] [--python-rows N] [--json PATH]` prints both
tables (and writes them as JSON to PATH).
"""
import argparse
import math
import pathlib
import time
from concurrent.futures import ThreadPoolExecutor

import benchmark_json
import numpy as np
import pandas as pd

import dead_band_tools

SAMPLE = pathlib.Path(dead_band_tools.__file__).parent / "data" / "machine_temperature.csv"
REPEATS = 5


def best_seconds(run, repeats=REPEATS):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def random_walk(rows, seed=2024):
    rng = np.random.default_rng(seed)
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    values = np.cumsum(rng.normal(0.0, 0.1, rows))
    qualities = np.where(rng.random(rows) < 0.001, 0, 192).astype(np.int64)
    return timestamps, values, qualities


def python_strict(timestamps, values, qualities, deviation, max_ms):
    """The strict variant as a plain loop: one pass, the corridor carried along."""
    rows = len(values)
    if rows == 0:
        return []
    kept = [0]
    t_a, y_a, q_a = timestamps[0], values[0], qualities[0]
    held = None
    lower, upper = -math.inf, math.inf
    i = 1
    while i < rows:
        t, y, q = timestamps[i], values[i], qualities[i]
        previous = held[1] if held else t_a
        if t <= previous or q != q_a or t - t_a > max_ms or not math.isfinite(y) or not math.isfinite(y_a):
            ends = True
        else:
            tau = float(t - t_a)
            d = y - y_a
            slope = d / tau
            ends = held is not None and not (lower <= slope <= upper)
            if not ends:
                lower = max(lower, (d - deviation) / tau)
                upper = min(upper, (d + deviation) / tau)
                held = (i, t, y)
                i += 1
                continue
        if held is not None:
            kept.append(held[0])
            t_a, y_a = held[1], held[2]
            held = None
        else:
            kept.append(i)
            t_a, y_a, q_a = t, y, q
            i += 1
        lower, upper = -math.inf, math.inf
    if kept[-1] != rows - 1:
        kept.append(rows - 1)
    return kept


def speed_rows(rows, python_rows):
    timestamps, values, qualities = random_walk(rows)
    found = []
    select = best_seconds(lambda: dead_band_tools.select(timestamps, values, qualities, dead_band=0.5))
    kept = len(dead_band_tools.select(timestamps, values, qualities, dead_band=0.5))
    found.append(("select, dead band 0.5", rows, kept, select, 1.0))
    for variant in ("strict", "classic"):
        def run(variant=variant):
            return dead_band_tools.swinging_door(timestamps, values, qualities, deviation=0.5, variant=variant)
        seconds = best_seconds(run)
        found.append((f"swinging_door {variant}, deviation 0.5", rows, len(run()), seconds, seconds / select))

    series = [random_walk(rows // 8, seed=seed) for seed in range(8)]
    def alone():
        return [dead_band_tools.swinging_door(*one, deviation=0.5) for one in series]
    with ThreadPoolExecutor(max_workers=8) as pool:
        def threaded():
            return list(pool.map(lambda one: dead_band_tools.swinging_door(*one, deviation=0.5), series))
        one_by_one = best_seconds(alone)
        in_threads = best_seconds(threaded)
    kept = sum(len(positions) for positions in alone())
    found.append(("swinging_door strict, 8 series in turn", rows, kept, one_by_one, None))
    found.append(("swinging_door strict, 8 threads", rows, kept, in_threads, one_by_one / in_threads))

    small = [column[:python_rows] for column in (timestamps, values, qualities)]
    native = best_seconds(lambda: dead_band_tools.swinging_door(*small, deviation=0.5))
    plain = [column.tolist() for column in small]
    python_kept = python_strict(*plain, 0.5, 3_600_000)
    assert python_kept == dead_band_tools.swinging_door(*small, deviation=0.5).tolist()
    python = best_seconds(lambda: python_strict(*plain, 0.5, 3_600_000), repeats=3)
    found.append(("swinging_door strict", python_rows, len(python_kept), native, None))
    found.append(("plain Python loop, strict", python_rows, len(python_kept), python, python / native))
    return found


def print_speed(found):
    print("Speed (best of the repeats; 'x' is the time over select's for the first rows, the speed-up of "
          "8 threads over one, and the plain loop's time over the native one's for the last):")
    print(f"{'case':<40} {'rows':>11} {'kept':>9} {'ms':>10} {'x':>8}")
    for case, rows, kept, seconds, ratio in found:
        shown = "-" if ratio is None else f"{ratio:.2f}"
        print(f"{case:<40} {rows:>11,} {kept:>9,} {seconds * 1e3:>10.2f} {shown:>8}")


def errors(timestamps, values, kept):
    """(max step-hold error, max linear error) of reconstructing every row from the kept ones.

    Each row is reconstructed from the kept rows before and after it in row
    order, so a time that steps back (the sample repeats an hour) is
    compared with the line it was dropped from.
    """
    rows = np.arange(len(values))
    before = kept[np.searchsorted(kept, rows, side="right") - 1]
    after = kept[np.minimum(np.searchsorted(kept, rows), len(kept) - 1)]
    hold = values[before]
    span = (timestamps[after] - timestamps[before]).astype(np.float64)
    fraction = np.divide((timestamps - timestamps[before]).astype(np.float64), span, out=np.zeros(len(rows)),
                         where=span != 0)
    linear = values[before] + (values[after] - values[before]) * fraction
    return float(np.max(np.abs(hold - values))), float(np.max(np.abs(linear - values)))


def method_rows(name, timestamps, values, qualities, error):
    frame = pd.DataFrame({"Timestamp": timestamps, "Value": values, "Quality": qualities})
    cases = [
        ("dead band", f"band {error:g}", {"method": "dead-band", "dead_band": error}),
        ("swinging door", f"deviation {error:g}", {"method": "swinging-door", "deviation": error}),
        ("both stages", f"band {error / 4:g}, deviation {error / 2:g}",
         {"method": "dead-band+swinging-door", "dead_band": error / 4, "deviation": error / 2}),
    ]
    found = []
    for method, parameters, options in cases:
        kept = dead_band_tools.compress_frame(frame, max_time=math.inf, **options).index.to_numpy()
        hold, linear = errors(timestamps, values, kept)
        found.append((name, error, method, parameters, len(values), len(kept), hold, linear))
    return found


def print_methods(found):
    print("Rows kept at an equal bound e (max_time off); errors of both reconstructions:")
    print(f"{'series':<22} {'e':>6} {'method':<14} {'parameters':<28} {'kept':>8} {'ratio':>8} "
          f"{'hold max':>9} {'linear max':>10}")
    for name, error, method, parameters, rows, kept, hold, linear in found:
        print(f"{name:<22} {error:>6g} {method:<14} {parameters:<28} {kept:>8,} {rows / kept:>7.1f}:1 "
              f"{hold:>9.4g} {linear:>10.4g}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10**7)
    parser.add_argument("--python-rows", type=int, default=10**5)
    benchmark_json.add_option(parser)
    options = parser.parse_args()
    speed = speed_rows(options.rows, options.python_rows)
    print_speed(speed)
    print()
    sample = pd.read_csv(SAMPLE, parse_dates=["Timestamp"])
    stamps = sample["Timestamp"].to_numpy().astype("datetime64[ms]").view(np.int64)
    walk = random_walk(10**6, seed=7)
    found = []
    for error in (0.5, 1.0, 2.0, 5.0):
        found += method_rows("machine temperature", stamps, sample["Value"].to_numpy(),
                             sample["Quality"].to_numpy(), error)
    for error in (0.5, 1.0, 2.0):
        found += method_rows("random walk, 10^6", *walk, error)
    print_methods(found)
    if options.json is not None:
        benchmark_json.write(options.json, "swinging_door_bench", {
            "speed": [dict(zip(("case", "rows", "kept", "seconds", "ratio"), row)) for row in speed],
            "methods": [dict(zip(("series", "error", "method", "parameters", "rows", "kept", "hold_max",
                                  "linear_max"), row)) for row in found]})


if __name__ == "__main__":
    main()

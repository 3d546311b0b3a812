"""The command line against the libraries it stands on: times and peak memory.

    python benchmarks/cli_bench.py [--rows N] [--large-rows N] [--tags N] [--repeat R] [--json PATH]
                                   [--door-rows N] [--door-only]

Prints four ratios, each with its target:
- CSV: `dead-band compress` against pyarrow.csv reading the same file into
  typed columns (timestamps, floats, ints), target at most 2;
- Parquet: `dead-band compress` against pyarrow.parquet reading the file,
  target at most 1.5;
- --by: compressing with that many interleaved tags against the same rows
  as one series, target at most 2;
- tune: peak memory (RSS) of `dead-band tune` on a file LARGE / ROWS times
  larger, target at most 1.2;
- door --by: `--method swinging-door` and `dead-band+swinging-door` with
  --by against the dead band's --by on the same file, DOOR_ROWS rows (2 M by
  default) of 50,000 tags and of 1,000 tags read with --chunk-size 777,
  target at most 2;
and the peak RSS of every subcommand at ROWS and LARGE rows (the same ratio,
target 1.2; the issue asks for 10^6 against 10^8 rows, which --large-rows
100000000 gives, with some 4 GB of disk and patience).  Times are the best of REPEAT runs, in this process (imports
done); memory is measured in a fresh process per run.  The files are made
in a temporary folder and removed.
"""
import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import benchmark_json
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from dead_band_tools.cli import main

# About one row in ten kept on the series below, as on plant data.
DEAD_BAND = "1"
NO_MAX_TIME = ("--max-time", "inf")

# The peak resident memory of the run, in KiB: VmHWM of this process's own
# memory (ru_maxrss would keep the peak of the forking benchmark across exec).
MEASURE = """
import re, sys
from dead_band_tools.cli import main
status = main(sys.argv[1:])
with open("/proc/self/status") as status_file:
    print(re.search(r"VmHWM:\\s*(\\d+)", status_file.read()).group(1), file=sys.stderr)
sys.exit(status)
"""


def make_table(rows: int, tags: int, seed: int = 5) -> pa.Table:
    """A plant-like series: one reading a second with a random walk and
    occasional quality changes; with tags, rows dealt to them at random, each
    tag's values a random walk of its own (so that every series keeps about
    the share of its rows that the one series does)."""
    rng = np.random.default_rng(seed)
    stamps = np.datetime64("2024-01-01T00:00:00", "ms") + np.arange(rows).astype("timedelta64[s]")
    steps = rng.normal(0.0, 0.3, rows)
    quality = np.where(rng.random(rows) < 0.01, 0, 192).astype(np.int64)
    codes = rng.integers(0, tags, rows) if tags else None
    walk = np.cumsum(steps) if codes is None else pd.Series(steps).groupby(codes).cumsum().to_numpy()
    columns = {"Timestamp": pa.array(stamps, pa.timestamp("ms", tz="UTC")), "Value": np.round(walk + 50.0, 2),
               "Quality": quality}
    if codes is not None:
        columns["Tag"] = pa.array(codes).cast(pa.string())
    return pa.table(columns)


def write_files(folder: Path, name: str, table: pa.Table) -> tuple[Path, Path]:
    csv_path, parquet_path = folder / f"{name}.csv", folder / f"{name}.parquet"
    pacsv.write_csv(table, csv_path)
    pq.write_table(table, parquet_path, row_group_size=100_000)
    return csv_path, parquet_path


def best_time(action, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
    return min(times)


def run(arguments: list[str]) -> None:
    status = main(arguments)
    if status != 0:
        raise SystemExit(f"dead-band {' '.join(arguments)} failed with status {status}")


def compress(source: Path, output: Path, *options: str) -> None:
    run(["compress", str(source), "-o", str(output), "--force", "--quiet", "--dead-band", DEAD_BAND, *options])


def read_csv_typed(path: Path, tags: bool) -> None:
    types = {"Timestamp": pa.timestamp("ns", tz="UTC"), "Value": pa.float64(), "Quality": pa.int64()}
    if tags:
        types["Tag"] = pa.string()
    pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=types))


def peak_rss_mib(*arguments: str) -> float:
    done = subprocess.run([sys.executable, "-c", MEASURE, *arguments], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"dead-band {' '.join(arguments)} failed: {done.stderr.strip()}")
    return int(done.stderr.strip().splitlines()[-1]) / 1024


def verdict(ratio: float, target: float) -> str:
    return "meets" if ratio <= target else "MISSES"


def report(found: list, label: str, ratio: float, target: float, detail: str, ours: float, peer: float,
           unit: str) -> None:
    """Print one ratio with its target and keep it in `found` for --json; `ours` and `peer` are its two
    figures in `unit` (seconds or MiB)."""
    print(f"{label:<34} {ratio:6.2f}x  (target <= {target:g}x: {verdict(ratio, target)})  {detail}")
    found.append({"label": label, "ratio": ratio, "target": target, "verdict": verdict(ratio, target),
                  "ours": ours, "peer": peer, "unit": unit, "detail": detail})


# The door's --by cases: (tags, options of the read).
DOOR_CASES = ((50_000, ()), (1_000, ("--chunk-size", "777")))
DEVIATION = "1"


def door_times(source: Path, output: Path, options: tuple[str, ...], repeat: int) -> dict[str, float]:
    """Seconds of the dead band's and of each door method's run on `source` with `options`."""
    commands = {"dead-band": ["--dead-band", DEAD_BAND],
                "swinging-door": ["--method", "swinging-door", "--deviation", DEVIATION],
                "dead-band+swinging-door": ["--method", "dead-band+swinging-door", "--dead-band", DEAD_BAND,
                                            "--deviation", DEVIATION]}
    return {method: best_time(lambda method_options=method_options: run(
        ["compress", str(source), "-o", str(output), "--force", "--quiet", *method_options, *options]), repeat)
        for method, method_options in commands.items()}


def door_by(found: list, folder: Path, rows: int, repeat: int) -> None:
    """Each swinging-door method with --by against the dead band's --by on the same CSV file."""
    print(f"door --by: {rows:,} rows, deviation {DEVIATION} against dead band {DEAD_BAND}, no max time, best of "
          f"{repeat}")
    for tags, read_options in DOOR_CASES:
        source, _ = write_files(folder, f"door-{tags}", make_table(rows, tags))
        times = door_times(source, folder / "door-out.csv", ("--by", "Tag", *NO_MAX_TIME, *read_options), repeat)
        shown = " ".join([f"{tags:,} tags", *read_options])
        for method in ("swinging-door", "dead-band+swinging-door"):
            report(found, f"{method} --by / dead band ({shown})", times[method] / times["dead-band"], 2,
                   f"{times[method]:.2f} s against {times['dead-band']:.2f} s", times[method], times["dead-band"],
                   "s")
        source.unlink()
    print()


def main_bench() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000,
                        help="rows of the timed files and of the small file of the memory figures (default 10^6)")
    parser.add_argument("--large-rows", type=int, default=10_000_000,
                        help="rows of the large file of the memory figures (default 10^7; 10^8 needs some 4 GB of "
                             "disk and minutes per run)")
    parser.add_argument("--tags", type=int, default=50_000, help="interleaved tags for --by (default 50,000)")
    parser.add_argument("--repeat", type=int, default=3)
    benchmark_json.add_option(parser)
    parser.add_argument("--door-rows", type=int, default=2_000_000,
                        help="rows of the files of the door --by figures (default 2 x 10^6)")
    parser.add_argument("--door-only", action="store_true", help="print the door --by figures only")
    args = parser.parse_args()
    found: list = []

    with tempfile.TemporaryDirectory(prefix="dead-band-bench-") as name:
        folder = Path(name)
        door_by(found, folder, args.door_rows, args.repeat)
        if args.door_only:
            return
        csv_path, parquet_path = write_files(folder, "series", make_table(args.rows, 0))
        tagged_csv, tagged_parquet = write_files(folder, "tagged", make_table(args.rows, args.tags))
        output_csv, output_parquet = folder / "out.csv", folder / "out.parquet"
        compress(csv_path, output_csv)
        kept = output_csv.read_bytes().count(b"\n") - 1
        compress(tagged_csv, output_csv, "--by", "Tag", *NO_MAX_TIME)
        kept_by_tag = output_csv.read_bytes().count(b"\n") - 1
        print(f"{args.rows:,} rows; CSV {csv_path.stat().st_size / 2**20:.0f} MiB, Parquet "
              f"{parquet_path.stat().st_size / 2**20:.0f} MiB; dead band {DEAD_BAND} keeps {kept:,} rows of the one "
              f"series, {kept_by_tag:,} of the {args.tags:,} tags' series (no max time); best of {args.repeat}; "
              f"{os.cpu_count()} cores")
        print()

        arrow_csv = best_time(lambda: read_csv_typed(csv_path, False), args.repeat)
        ours_csv = best_time(lambda: compress(csv_path, output_csv), args.repeat)
        report(found, "CSV compress / pyarrow.csv read", ours_csv / arrow_csv, 2,
               f"{ours_csv:.2f} s against {arrow_csv:.2f} s ({args.rows / ours_csv / 1e6:.2f} M rows/s)",
               ours_csv, arrow_csv, "s")

        arrow_parquet = best_time(lambda: pq.read_table(parquet_path), args.repeat)
        ours_parquet = best_time(lambda: compress(parquet_path, output_parquet), args.repeat)
        report(found, "Parquet compress / pyarrow.parquet", ours_parquet / arrow_parquet, 1.5,
               f"{ours_parquet:.2f} s against {arrow_parquet:.2f} s ({args.rows / ours_parquet / 1e6:.2f} M rows/s)",
               ours_parquet, arrow_parquet, "s")

        for kind, single, tagged, output in (("CSV", csv_path, tagged_csv, output_csv),
                                             ("Parquet", parquet_path, tagged_parquet, output_parquet)):
            # No max time here: a tag's readings are tags times further apart
            # than the one series', and would all be kept for that alone.
            alone = best_time(lambda single=single, output=output: compress(single, output, *NO_MAX_TIME),
                              args.repeat)
            by_tag = best_time(lambda tagged=tagged, output=output: compress(tagged, output, "--by", "Tag",
                                                                             *NO_MAX_TIME), args.repeat)
            report(found, f"{kind} --by ({args.tags:,} tags) / one series", by_tag / alone, 2,
                   f"{by_tag:.2f} s against {alone:.2f} s ({args.rows / by_tag / 1e6:.2f} M rows/s)", by_tag, alone,
                   "s")
        print()

        large_csv, large_parquet = write_files(folder, "large", make_table(args.large_rows, 100))
        print(f"peak memory (RSS, MiB) at {args.rows:,} and {args.large_rows:,} rows "
              f"(100 tags for --by; Parquet row groups of 100,000 rows):")
        runs = [
            ("compress CSV", ["compress", "{csv}", "-o", "{out}.csv"]),
            ("compress CSV --by", ["compress", "{csv}", "-o", "{out}.csv", "--by", "Tag"]),
            ("compress CSV 1%", ["compress", "{csv}", "-o", "{out}.csv", "--dead-band", "1%"]),
            ("compress Parquet", ["compress", "{parquet}", "-o", "{out}.parquet"]),
            ("compress Parquet --by", ["compress", "{parquet}", "-o", "{out}.parquet", "--by", "Tag"]),
            ("tune CSV", ["tune", "{csv}"]),
            ("tune Parquet --by", ["tune", "{parquet}", "--by", "Tag"]),
        ]
        small_tagged = write_files(folder, "small", make_table(args.rows, 100))
        for label, template in runs:
            figures = []
            for csv_file, parquet_file in (small_tagged, (large_csv, large_parquet)):
                arguments = [part.format(csv=csv_file, parquet=parquet_file, out=folder / "rss") for part in template]
                figures.append(peak_rss_mib(*arguments, "--force", "--quiet") if arguments[0] == "compress"
                               else peak_rss_mib(*arguments, "--quiet"))
            ratio = figures[1] / figures[0]
            name = "tune memory, large / small" if label == "tune CSV" else f"{label}, large / small"
            report(found, name, ratio, 1.2, f"{figures[1]:.0f} MiB against {figures[0]:.0f} MiB", figures[1],
                   figures[0], "MiB")
            with contextlib.suppress(FileNotFoundError):
                (folder / "rss.csv").unlink()
    if args.json is not None:
        benchmark_json.write(args.json, "cli_bench", {
            "rows": args.rows, "large_rows": args.large_rows, "tags": args.tags, "repeat": args.repeat,
            "kept": kept, "kept_by_tag": kept_by_tag, "ratios": found})


if __name__ == "__main__":
    main_bench()

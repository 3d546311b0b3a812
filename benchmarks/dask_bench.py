"""The command line against the Dask path on a LocalCluster: wall time, each worker's peak memory, the same rows.

    python benchmarks/dask_bench.py [--rows N] [--tags N] [--workers W ...] [--threads T] [--memory-limit M]
                                    [--partition-rows N] [--folder DIR] [--compute] [--json PATH]

Writes a file of ROWS rows of TAGS interleaved tags as CSV and as Parquet
(row groups of PARTITION rows), then for each format times `dead-band
compress --by Tag` and `dead_band_tools.dask.compress_tags(...).to_parquet`
on a LocalCluster of W worker processes of T threads each (the last W is
the machine's cores by default; the first ones show how it scales).  It
prints the Dask / command ratio of the largest cluster (targets: at most
1.5 on Parquet, at most 2 on CSV), every worker's peak memory against the
in-memory size of one partition (target: within 3x), and whether the rows
are those of the command line.  --compute also runs ``.compute()`` of the
Parquet result on the largest cluster.  --json writes the figures to PATH.
Each cluster is warmed (its workers import the modules and compress a
partition each) before it is timed; the command's time includes its start.
A worker's peak is that of the timed run (its peak is reset after the warm-up,
the memory freed then given back to the system); its growth is its peak
less its size when idle and warmed.  A partition's in-memory size is pandas'
memory_usage(deep=True) of partition 0 as the reader gives it.  Parquet is
read with the Arrow buffers freed column by column as they are converted,
and the workers start with pyarrow on the system allocator (WORKER_ENVIRON).
The files go to a temporary folder unless --folder keeps them.
"""
import argparse
import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

DEAD_BAND = 1.0
MAX_TIME = "15min"
# Rows generated and written at a time: the generator's memory stays bounded.
CHUNK_ROWS = 5_000_000
# Added to the workers' environment, which the nanny sets before it starts a worker.  pyarrow's default pool
# (jemalloc or mimalloc) keeps the pages of a partition it read for the next one, on top of the pandas frame;
# the system allocator, trimmed as distributed sets it (MALLOC_TRIM_THRESHOLD_), gives them back, so a
# worker's peak follows the partition being read.
WORKER_ENVIRON = {"ARROW_DEFAULT_MEMORY_POOL": "system"}
# Parquet to pandas without holding the Arrow table and the frame whole at once: each column's Arrow buffers
# are freed as soon as it is converted, one pandas block a column.
ARROW_TO_PANDAS = {"self_destruct": True, "split_blocks": True}

# The peak resident memory of the command, in KiB: VmHWM of its own process.
MEASURE = """
import re, sys
from dead_band_tools.cli import main
status = main(sys.argv[1:])
with open("/proc/self/status") as status_file:
    print(re.search(r"VmHWM:\\s*(\\d+)", status_file.read()).group(1), file=sys.stderr)
sys.exit(status)
"""


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status_file:
        found = re.search(rf"{field}:\s*(\d+)", status_file.read())
    return int(found.group(1)) * 1024 if found else 0


def peak_rss_bytes() -> int:
    """This process's peak resident memory (run on each worker)."""
    return _status_bytes("VmHWM")


def rss_bytes() -> int:
    """This process's resident memory now (run on each idle worker)."""
    return _status_bytes("VmRSS")


def settle() -> int:
    """Run on each idle worker: give the memory freed back to the system, start its peak afresh from now
    (writing 5 to clear_refs resets VmHWM) and return its resident memory, so that the peak after a run is
    that run's, not the warm-up's."""
    import ctypes
    import gc

    gc.collect()
    pa.default_memory_pool().release_unused()
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    with contextlib.suppress(OSError), open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return rss_bytes()


def chunks(rows: int, tags: int, seed: int = 7):
    """Tables of at most CHUNK_ROWS rows: one reading every 10 ms dealt to the tags at random, each tag's values
    a random walk of its own carried from chunk to chunk, and one quality in a hundred bad."""
    rng = np.random.default_rng(seed)
    level = np.full(tags, 50.0)
    start = np.datetime64("2024-01-01T00:00:00", "ms")
    names = np.array([f"tag{number:04d}" for number in range(tags)], dtype=object)
    for begin in range(0, rows, CHUNK_ROWS):
        count = min(CHUNK_ROWS, rows - begin)
        codes = rng.integers(0, tags, count)
        steps = rng.normal(0.0, 0.3, count)
        order = np.argsort(codes, kind="stable")
        walked = np.empty(count)
        bounds = np.searchsorted(codes[order], np.arange(tags + 1))
        for code in range(tags):
            own = order[bounds[code]:bounds[code + 1]]
            walked[own] = level[code] + np.cumsum(steps[own])
            if len(own):
                level[code] = walked[own[-1]]
        stamps = start + (begin + np.arange(count)) * np.timedelta64(10, "ms")
        yield pa.table({"Tag": pa.array(names[codes], pa.string()),
                        "Timestamp": pa.array(stamps, pa.timestamp("ms", tz="UTC")),
                        "Value": np.round(walked, 2),
                        "Quality": np.where(rng.random(count) < 0.01, 0, 192).astype(np.int64)})


def write_files(folder: Path, rows: int, tags: int, row_group: int) -> tuple[Path, Path]:
    csv_path, parquet_path = folder / "tags.csv", folder / "tags.parquet"
    if csv_path.exists() and parquet_path.exists() and pq.read_metadata(parquet_path).num_rows == rows:
        return csv_path, parquet_path
    csv_writer = parquet_writer = None
    try:
        for table in chunks(rows, tags):
            if csv_writer is None:
                csv_writer = pacsv.CSVWriter(csv_path, table.schema)
                parquet_writer = pq.ParquetWriter(parquet_path, table.schema)
            csv_writer.write_table(table)
            parquet_writer.write_table(table, row_group_size=row_group)
    finally:
        for writer in (csv_writer, parquet_writer):
            if writer is not None:
                writer.close()
    return csv_path, parquet_path


def run_command(source: Path, output: Path) -> dict:
    arguments = ["compress", str(source), "-o", str(output), "--force", "--quiet", "--by", "Tag",
                 "--dead-band", str(DEAD_BAND), "--max-time", MAX_TIME]
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", MEASURE, *arguments], capture_output=True, text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"dead-band {' '.join(arguments)} failed: {done.stderr.strip()}")
    return {"seconds": seconds, "peak_bytes": int(done.stderr.strip().splitlines()[-1]) * 1024}


def dask_frame(source: Path, partition_rows: int, csv_block: int):
    import dask.dataframe as dd

    if source.suffix == ".csv":
        return dd.read_csv(source, blocksize=csv_block, dtype={"Tag": "string", "Value": "float64",
                                                               "Quality": "int64"},
                           parse_dates=["Timestamp"], engine="pyarrow")
    return dd.read_parquet(source, split_row_groups=True, arrow_to_pandas=ARROW_TO_PANDAS)


def compress(ddf, buckets: int | None):
    from dead_band_tools import dask as tools_dask

    return tools_dask.compress_tags(ddf, by="Tag", dead_band=DEAD_BAND, max_time=MAX_TIME, buckets=buckets)


def run_dask(source: Path, output: Path, workers: int, threads: int, memory_limit: str, partition_rows: int,
             csv_block: int, compute: bool, buckets: int | None) -> dict:
    import dask
    import distributed

    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ", {}), **WORKER_ENVIRON}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}), \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                     memory_limit=memory_limit, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            ddf = dask_frame(source, partition_rows, csv_block)
            # A partition's size: what pandas counts of partition 0 as the reader gives it, strings included.
            partition_bytes = int(ddf.partitions[0].compute().memory_usage(deep=True).sum())
            # A cluster is started once for many jobs: the workers import the modules and read a partition first.
            compress(ddf.partitions[:len(cluster.workers)], buckets).map_partitions(len).compute()
            idle = client.run(settle)
            started = time.perf_counter()
            compress(ddf, buckets).to_parquet(output, write_index=False)
            seconds = time.perf_counter() - started
            peaks = client.run(peak_rss_bytes)
            # What a run adds to each worker: its peak over its size when idle (the interpreter, dask, pandas).
            growth = sorted(peaks[address] - idle[address] for address in peaks)
            figures = {"workers": workers, "threads": threads, "memory_limit": memory_limit, "seconds": seconds,
                       "partitions": ddf.npartitions, "partition_bytes": partition_bytes,
                       "worker_peak_bytes": sorted(peaks.values()), "worker_idle_bytes": sorted(idle.values()),
                       "worker_growth_bytes": growth}
            if compute:
                client.run(settle)
                started = time.perf_counter()
                rows = len(compress(ddf, buckets).compute())
                figures["compute"] = {"seconds": time.perf_counter() - started, "rows": rows,
                                      "worker_peak_bytes": sorted(client.run(peak_rss_bytes).values())}
    return figures


def same_rows(command_output: Path, dask_output: Path) -> tuple[bool, int]:
    """Whether the Dask result holds the command's rows, in the same order; and how many it holds."""
    import pandas as pd

    command = (pq.read_table(command_output) if command_output.suffix == ".parquet"
               else pacsv.read_csv(command_output)).to_pandas()
    # Dask writes part.0.parquet, part.1.parquet, ...: read in the partitions' order, not the names'.
    files = sorted(dask_output.glob("part.*.parquet"), key=lambda path: int(path.name.split(".")[1]))
    found = pd.concat([pd.read_parquet(path) for path in files], ignore_index=True)
    equal = (len(command) == len(found) and np.array_equal(command["Tag"].astype(str), found["Tag"].astype(str))
             and np.array_equal(command["Value"].to_numpy(), found["Value"].to_numpy())
             and np.array_equal(command["Quality"].to_numpy(), found["Quality"].to_numpy())
             and np.array_equal(pd.to_datetime(command["Timestamp"], utc=True).to_numpy(),
                                pd.to_datetime(found["Timestamp"], utc=True).to_numpy()))
    return bool(equal), len(found)


def mib(count: int) -> str:
    return f"{count / 2**20:,.0f} MiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000_000, help="rows of the file (default 10^8)")
    parser.add_argument("--tags", type=int, default=500, help="interleaved tags (default 500)")
    cores = len(os.sched_getaffinity(0))
    parser.add_argument("--workers", type=int, nargs="+", default=sorted({2, 4, cores}),
                        help=f"worker processes of each cluster (default: 2 4 {cores})")
    parser.add_argument("--threads", type=int, default=1, help="threads per worker (default 1)")
    parser.add_argument("--memory-limit", default="3GiB", help="memory limit of each worker (default 3GiB)")
    parser.add_argument("--partition-rows", type=int, default=5_000_000,
                        help="rows of a Parquet row group, one partition each (default 5x10^6); the CSV is read in "
                             "blocks of about as many rows")
    parser.add_argument("--buckets", type=int, help="groups of tags, a chain of tasks each (default: that of "
                        "dead_band_tools.dask.compress_tags)")
    parser.add_argument("--formats", nargs="+", choices=["parquet", "csv"], default=["parquet", "csv"])
    parser.add_argument("--folder", type=Path, help="keep the files here (and reuse them if they are there)")
    parser.add_argument("--compute", action="store_true", help="also .compute() the result on the largest cluster")
    parser.add_argument("--json", type=Path, metavar="PATH", help="write the figures to PATH as JSON")
    options = parser.parse_args()

    with contextlib.ExitStack() as stack:
        folder = options.folder or Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="dask-bench-")))
        folder.mkdir(parents=True, exist_ok=True)
        csv_path, parquet_path = write_files(folder, options.rows, options.tags, options.partition_rows)
        # About 45 bytes a CSV line: blocks of about PARTITION rows.
        csv_block = options.partition_rows * (csv_path.stat().st_size // max(options.rows, 1) + 1)
        figures: dict = {"rows": options.rows, "tags": options.tags, "cores": cores, "dead_band": DEAD_BAND,
                         "max_time": MAX_TIME, "formats": {}}
        print(f"{options.rows:,} rows, {options.tags} tags, {cores} cores; dead band {DEAD_BAND}, max time "
              f"{MAX_TIME}; a partition's size is memory_usage(deep=True) of partition 0 as read; workers' "
              f"environment {WORKER_ENVIRON}")
        for name in options.formats:
            source = parquet_path if name == "parquet" else csv_path
            command_output = folder / f"command.{name}"
            command = run_command(source, command_output)
            print(f"\n{name}: command {command['seconds']:.1f} s, peak {mib(command['peak_bytes'])}")
            runs = []
            for workers in options.workers:
                dask_output = folder / f"dask-{name}-{workers}"
                largest = workers == max(options.workers)
                run = run_dask(source, dask_output, workers, options.threads, options.memory_limit,
                               options.partition_rows, csv_block, options.compute and largest and name == "parquet",
                               options.buckets)
                run["same_rows"], run["rows_out"] = same_rows(command_output, dask_output)
                run["peak_over_partition"] = max(run["worker_peak_bytes"]) / run["partition_bytes"]
                run["growth_over_partition"] = max(run["worker_growth_bytes"]) / run["partition_bytes"]
                print(f"  dask {workers} workers x {options.threads} threads: {run['seconds']:.1f} s "
                      f"({run['seconds'] / command['seconds']:.2f}x the command), {run['partitions']} partitions "
                      f"of {mib(run['partition_bytes'])}, worker peaks "
                      f"{', '.join(mib(found) for found in run['worker_peak_bytes'])} "
                      f"(largest {run['peak_over_partition']:.1f}x a partition; over the idle worker "
                      f"{mib(max(run['worker_growth_bytes']))}, {run['growth_over_partition']:.1f}x), "
                      f"rows {'equal' if run['same_rows'] else 'DIFFER'} ({run['rows_out']:,})")
                if "compute" in run:
                    done = run["compute"]
                    print(f"  .compute() on {workers} workers: {done['seconds']:.1f} s, {done['rows']:,} rows, "
                          f"worker peaks {', '.join(mib(found) for found in done['worker_peak_bytes'])}")
                runs.append(run)
            largest_run = runs[-1] if runs else None
            target = 1.5 if name == "parquet" else 2.0
            entry = {"command": command, "dask": runs, "target_ratio": target}
            if largest_run is not None:
                ratio = largest_run["seconds"] / command["seconds"]
                entry["ratio"] = ratio
                print(f"  {name} ratio on {largest_run['workers']} workers: {ratio:.2f}x "
                      f"(target <= {target}x: {'meets' if ratio <= target else 'MISSES'}); memory "
                      f"{largest_run['peak_over_partition']:.1f}x a partition, the run's growth "
                      f"{largest_run['growth_over_partition']:.1f}x (target <= 3x: "
                      f"{'meets' if largest_run['peak_over_partition'] <= 3 else 'MISSES'} for the peak, "
                      f"{'meets' if largest_run['growth_over_partition'] <= 3 else 'MISSES'} for the growth)")
            figures["formats"][name] = entry
        if options.json is not None:
            options.json.write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

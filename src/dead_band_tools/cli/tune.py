"""dead-band tune: a sweep of dead bands over the whole file in memory."""
import argparse
import csv
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools import select
from dead_band_tools.cli.arguments import DEFAULT_SWEEP, DeadBand, Limits, parse_dead_band
from dead_band_tools.cli.common import EXIT_OK, EXIT_USAGE, CliError, FloatArray, Int64Array
from dead_band_tools.cli.reading import ColumnNames, Source
from dead_band_tools.cli.retained import groups, ratio_text, span_of


@dataclass
class Series:
    key: Any
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array

    @property
    def span(self) -> float:
        return span_of(self.values)


def load_series(source: Source) -> list[Series]:
    """The whole file in memory, split by tag (in order of first appearance)."""
    timestamps: list[npt.NDArray[Any]] = []
    values: list[FloatArray] = []
    qualities: list[Int64Array] = []
    tags: list[npt.NDArray[Any]] = []
    for chunk in source.chunks():
        timestamps.append(chunk.timestamps)
        values.append(chunk.values)
        qualities.append(chunk.qualities)
        if chunk.tags is not None:
            tags.append(chunk.tags)
    if not values:
        return []
    all_timestamps = _concatenate_times(timestamps)
    all_values: FloatArray = np.concatenate(values)
    all_qualities: Int64Array = np.concatenate(qualities)
    if not tags:
        return [Series(None, all_timestamps, all_values, all_qualities)]
    return [Series(key, all_timestamps[rows], all_values[rows], all_qualities[rows])
            for key, rows in groups(np.concatenate(tags))]


def _concatenate_times(parts: list[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    present = [part for part in parts if len(part)]
    if len({part.dtype.kind for part in present}) > 1:
        raise CliError("the timestamps mix datetimes and epoch milliseconds")
    # numpy widens datetime64 chunks of different units to the finest one.
    return np.concatenate(present) if present else np.empty(0, dtype=np.int64)


def step_hold_errors(values: FloatArray, kept: Int64Array) -> FloatArray:
    """|value - reconstruction| at every row, where the reconstruction holds
    the value of the last retained row at or before it."""
    if values.size == 0:
        return np.empty(0, dtype=np.float64)
    marks = np.zeros(values.size, dtype=bool)
    marks[kept] = True
    holder = np.maximum.accumulate(np.where(marks, np.arange(values.size), 0))
    with np.errstate(invalid="ignore"):
        return np.abs(values - values[holder])


@dataclass
class SweepRow:
    dead_band: DeadBand
    absolute: float | None
    rows_in: int
    rows_kept: int
    max_error: float
    mean_error: float
    # Whether some error is larger than the dead band (beyond its rounding).
    beyond_band: bool = False

    @property
    def share(self) -> float:
        return self.rows_kept / self.rows_in if self.rows_in else math.nan

    @property
    def ratio(self) -> float:
        return self.rows_in / self.rows_kept if self.rows_kept else math.nan


def sweep(series: list[Series], bands: Sequence[DeadBand], limits: Limits) -> list[SweepRow]:
    rows = []
    for band in bands:
        kept_total = 0
        rows_in = 0
        largest = 0.0
        error_sum = 0.0
        counted = 0
        beyond = False
        for item in series:
            dead_band = band.resolve(item.span)
            kept = np.asarray(select(item.timestamps, item.values, item.qualities, dead_band=dead_band,
                                     min_time=limits.min_time, max_time=limits.max_time), dtype=np.int64)
            errors = step_hold_errors(item.values, kept)
            errors = errors[np.isfinite(errors)]
            kept_total += len(kept)
            rows_in += len(item.values)
            if errors.size:
                largest = max(largest, float(errors.max()))
                error_sum += float(errors.sum())
                counted += errors.size
                # The rule compares the difference rounded to single precision.
                beyond = beyond or float(errors.max()) > dead_band * (1 + 2.0**-23) + 2.0**-149
        absolute = band.resolve(series[0].span) if len(series) == 1 else (None if band.percent else band.amount)
        rows.append(SweepRow(band, absolute, rows_in, kept_total, largest,
                             error_sum / counted if counted else math.nan, beyond))
    return rows


def suggest(rows: Sequence[SweepRow], target_ratio: float) -> SweepRow | None:
    """The smallest dead band of the sweep that keeps at most one row in
    `target_ratio`: the one with the least error among those that meet it."""
    meeting = [row for row in rows if row.rows_kept and row.ratio >= target_ratio]
    return meeting[0] if meeting else None


def _format_number(number: float | None) -> str:
    if number is None or (isinstance(number, float) and math.isnan(number)):
        return "-"
    return f"{number:.4g}"


def print_sweep_table(rows: Sequence[SweepRow], chosen: SweepRow | None) -> None:
    header = ["dead band", "percent", "rows kept", "share", "ratio", "max error", "mean error"]
    body = []
    for row in rows:
        body.append([
            _format_number(row.absolute),
            f"{row.dead_band.amount:g}%" if row.dead_band.percent else "-",
            f"{row.rows_kept:,}",
            f"{row.share:.2%}" if row.rows_in else "-",
            f"{row.ratio:.1f}:1" if row.rows_kept else "-",
            _format_number(row.max_error),
            _format_number(row.mean_error),
            "<- suggested" if row is chosen else "",
        ])
    widths = [max(len(header[i]), *(len(line[i]) for line in body)) for i in range(len(header))]
    print("  ".join(title.rjust(width) for title, width in zip(header, widths)).rstrip())
    for line in body:
        print(("  ".join(cell.rjust(width) for cell, width in zip(line, widths)) + "  " + line[-1]).rstrip())


def print_sweep_csv(rows: Sequence[SweepRow], chosen: SweepRow | None) -> None:
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(["dead_band", "percent", "rows_in", "rows_kept", "share", "ratio", "max_error", "mean_error",
                     "suggested"])
    for row in rows:
        writer.writerow([
            "" if row.absolute is None else repr(row.absolute),
            repr(row.dead_band.amount) if row.dead_band.percent else "",
            row.rows_in, row.rows_kept, repr(row.share), repr(row.ratio), repr(row.max_error), repr(row.mean_error),
            "yes" if row is chosen else "",
        ])


def _order_bands(bands: Sequence[DeadBand], series: list[Series]) -> list[DeadBand]:
    if len(series) == 1:
        whole = series[0].span
        return sorted(bands, key=lambda band: band.resolve(whole))
    if len({band.percent for band in bands}) > 1:
        raise CliError("with --by, give the dead bands all as percentages or all as numbers", EXIT_USAGE)
    return sorted(bands, key=lambda band: band.amount)


def run_tune(args: argparse.Namespace) -> int:
    names = ColumnNames(args.timestamp_column, args.value_column, args.quality_column, args.by)
    source = Source(Path(args.input), names, args.chunk_size)
    source.check_columns()
    series = load_series(source)
    if not series:
        raise CliError(f"{source.path}: no rows to tune on")
    limits = Limits(args.min_time, args.max_time)
    bands = _order_bands(args.dead_band or [parse_dead_band(text) for text in DEFAULT_SWEEP], series)
    rows = sweep(series, bands, limits)
    chosen = suggest(rows, args.target_ratio) if args.target_ratio is not None else None
    if args.csv:
        print_sweep_csv(rows, chosen)
        return EXIT_OK
    rows_in = rows[0].rows_in
    described = f"{rows_in:,} rows" + (f" in {len(series):,} tags" if names.tag else "")
    span_text = f", span {series[0].span:g}" if len(series) == 1 else ", percentages of each tag's span"
    print(f"{source.path}: {described}{span_text}; {limits.describe()}")
    print("errors: |value - last kept value| at every row (a step-hold reconstruction from the kept rows)")
    print()
    print_sweep_table(rows, chosen)
    print()
    if any(row.beyond_band for row in rows):
        print("some errors exceed the dead band: a row at the very time of the last kept row, or within min time "
              "of it, is dropped whatever its value")
    if args.target_ratio is None:
        print("give --target-ratio R (rows in per row kept) for a suggestion")
    elif chosen is None:
        print(f"no dead band of the sweep reaches {args.target_ratio:g}:1; the largest, {rows[-1].dead_band}, "
              f"gives {ratio_text(rows[-1].rows_in, rows[-1].rows_kept)}: try larger ones with --dead-band")
    else:
        print(f"suggested: --dead-band {chosen.dead_band}: the smallest dead band of the sweep that reaches "
              f"{args.target_ratio:g}:1: {ratio_text(chosen.rows_in, chosen.rows_kept)}, "
              f"max error {_format_number(chosen.max_error)}")
    return EXIT_OK

"""dead-band tune: a sweep of dead bands over the file in one streaming pass.

Every band of the sweep has its own selection and error figures, all fed the
same chunks, so memory follows --chunk-size and the number of series, not
the file.  Percentages of the span need the spans first: one more pass.
"""
import argparse
import csv
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools._columns import TimeUnit
from dead_band_tools.cli.arguments import DEFAULT_SWEEP, DeadBand, Limits, parse_dead_band
from dead_band_tools.cli.common import EXIT_OK, EXIT_USAGE, CliError, FloatArray, Int64Array
from dead_band_tools.cli.csv_records import Dialect
from dead_band_tools.cli.inputs import Input
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.reading import Chunk, CsvOptions, Source, column_names, timestamp_options
from dead_band_tools.cli.retained import (
    SpanTracker,
    StreamingSelection,
    TagCodes,
    groups,
    measure_spans,
    ratio_text,
    span_of,
)


@dataclass
class Series:
    key: Any
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array
    unit: TimeUnit = "ms"

    @property
    def span(self) -> float:
        return span_of(self.values)


def load_series(source: Source) -> list[Series]:
    """The whole file in memory, split by tag (in order of first appearance)."""
    timestamps: list[npt.NDArray[Any]] = []
    values: list[FloatArray] = []
    qualities: list[Int64Array] = []
    tags: list[npt.NDArray[Any]] = []
    unit: TimeUnit = "ms"
    for chunk in source.chunks():
        unit = chunk.unit
        timestamps.append(chunk.timestamps)
        values.append(chunk.values)
        # Without a quality column, every row has the same quality.
        qualities.append(np.zeros(chunk.rows, dtype=np.int64) if chunk.qualities is None else chunk.qualities)
        if chunk.tags is not None:
            tags.append(chunk.tags.to_numpy(zero_copy_only=False))
    if not values:
        return []
    all_timestamps = _concatenate_times(timestamps)
    all_values: FloatArray = np.concatenate(values)
    all_qualities: Int64Array = np.concatenate(qualities)
    if not tags:
        return [Series(None, all_timestamps, all_values, all_qualities, unit)]
    return [Series(key, all_timestamps[rows], all_values[rows], all_qualities[rows], unit)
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
        errors: FloatArray = np.abs(values - values[holder])
    return errors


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


class _BandSweep:
    """One dead band of the sweep, fed chunk by chunk: its own selection, the
    value each series holds (the last kept one, carried across chunks) and
    the running error figures."""

    def __init__(self, band: DeadBand, limits: Limits, spans: SpanTracker | None) -> None:
        self.band = band
        self.spans = spans
        self.selection = StreamingSelection(band, limits, spans)
        self.held = np.empty(0, dtype=np.float64)
        self.thresholds = np.empty(0, dtype=np.float64)
        self.kept = 0
        self.largest = 0.0
        self.error_sum = 0.0
        self.counted = 0
        self.beyond = False

    def _grow(self, series: int, tags: TagCodes | None) -> None:
        if len(self.held) >= series:
            return
        added = series - len(self.held)
        keys: list[Any] = [None] if tags is None else list(tags.codes)[len(self.held):series]
        spans = [self.spans.span(key) if self.spans is not None else 0.0 for key in keys]
        # The rule compares the difference rounded to single precision.
        bands = np.array([self.band.resolve(span) for span in spans], dtype=np.float64)
        self.held = np.concatenate([self.held, np.full(added, np.nan)])
        self.thresholds = np.concatenate([self.thresholds, bands * (1 + 2.0**-23) + 2.0**-149])

    def push(self, chunk: Chunk, codes: Int64Array, coded: tuple[Int64Array, list[Any]] | None,
             tags: TagCodes | None) -> None:
        kept = self.selection.push(chunk, coded)
        self._grow(max(len(tags) if tags is not None else 1, 1), tags)
        errors = _step_hold_errors(chunk.values, codes, kept, self.held)
        over = errors > self.thresholds[codes]
        finite = np.isfinite(errors)
        self.kept += len(kept)
        if finite.any():
            found = errors[finite]
            self.largest = max(self.largest, float(found.max()))
            self.error_sum += float(found.sum())
            self.counted += found.size
            self.beyond = self.beyond or bool(over[finite].any())

    def row(self, rows_in: int, span: float | None) -> SweepRow:
        """`span`: that of the only series, None with several."""
        band = self.band
        absolute = band.resolve(span) if span is not None else (None if band.percent else band.amount)
        return SweepRow(band, absolute, rows_in, self.kept, self.largest,
                        self.error_sum / self.counted if self.counted else math.nan, self.beyond)


def _step_hold_errors(values: FloatArray, codes: Int64Array, kept: Int64Array, held: FloatArray) -> FloatArray:
    """|value - reconstruction| at every row of a chunk, the reconstruction
    holding the value of its series' last kept row at or before it (`held`
    carries it in from earlier chunks, and is updated to the chunk's end)."""
    rows = len(values)
    if rows == 0:
        return np.empty(0, dtype=np.float64)
    order = np.argsort(codes, kind="stable")
    sorted_codes = codes[order]
    marks = np.zeros(rows, dtype=bool)
    marks[kept] = True
    marks = marks[order]
    # Within each series' run of the sorted rows, the last kept position so far.
    run_start = np.flatnonzero(np.r_[True, sorted_codes[1:] != sorted_codes[:-1]])
    starts = np.repeat(run_start, np.diff(np.r_[run_start, rows]))
    last_kept = np.maximum.accumulate(np.where(marks, np.arange(rows), -1))
    sorted_values = values[order]
    inside = last_kept >= starts
    reconstruction = np.where(inside, sorted_values[np.maximum(last_kept, 0)], held[sorted_codes])
    errors = np.empty(rows, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        errors[order] = np.abs(sorted_values - reconstruction)
    if len(kept):
        kept_codes = codes[kept]
        reversed_codes, first = np.unique(kept_codes[::-1], return_index=True)
        held[reversed_codes] = values[kept[len(kept) - 1 - first]]
    return errors


def sweep(source: Source, bands: Sequence[DeadBand], limits: Limits, spans: SpanTracker | None,
          progress: Progress) -> tuple[list[SweepRow], SpanTracker, int]:
    """Every band of the sweep over the file in one streaming pass: (rows of
    the table, the spans seen, the number of series)."""
    sweeps = [_BandSweep(band, limits, spans) for band in bands]
    seen = SpanTracker()
    tags = TagCodes() if source.names.tag is not None else None
    rows_in = 0
    unit = "B" if source.kind == "csv" else "rows"
    with progress.stage("sweeping", source.progress_total(), unit) as bar:
        for chunk in source.chunks():
            seen.add(chunk.values, chunk.tags)
            if tags is None:
                coded = None
                codes = np.zeros(chunk.rows, dtype=np.int64)
            else:
                coded = tags.encode(chunk.tags)
                codes = coded[0]
            for band in sweeps:
                band.push(chunk, codes, coded, tags)
            rows_in += chunk.rows
            bar.update(source.progress_done(), rows_in)
    series = len(tags) if tags is not None else 1
    single = _single_span(seen, series)
    return [band.row(rows_in, single) for band in sweeps], seen, series


def _single_span(spans: SpanTracker, series: int) -> float | None:
    """The span of the only series, or None when there are several (or none)."""
    if series != 1:
        return None
    keys = list(spans.tags.codes)
    return spans.span(keys[0] if keys else None)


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


def _order_bands(bands: Sequence[DeadBand], spans: SpanTracker | None, by_tag: bool) -> list[DeadBand]:
    if not by_tag or (spans is not None and len(spans.tags) == 1):
        whole = 0.0 if spans is None else spans.span(next(iter(spans.tags.codes), None))
        return sorted(bands, key=lambda band: band.resolve(whole))
    if len({band.percent for band in bands}) > 1:
        raise CliError("with --by, give the dead bands all as percentages or all as numbers", EXIT_USAGE)
    return sorted(bands, key=lambda band: band.amount)


def run_tune(args: argparse.Namespace) -> int:
    names = column_names(args)
    given = args.dead_band or [parse_dead_band(text) for text in DEFAULT_SWEEP]
    percent = any(band.percent for band in given)
    limits = Limits(args.min_time, args.max_time)
    progress = Progress(quiet=args.quiet)
    with Source(Input(args.input, args.format), names, args.chunk_size, passes=2 if percent else 1,
                csv_options=CsvOptions(Dialect(args.sep), args.max_line_bytes),
                timestamps=timestamp_options(args)) as source:
        source.check_columns()
        spans = measure_spans(source, progress) if percent else None
        bands = _order_bands(given, spans, names.tag is not None)
        rows, seen, series = sweep(source, bands, limits, spans, progress)
    if rows[0].rows_in == 0:
        raise CliError(f"{source.path}: no rows to tune on")
    chosen = suggest(rows, args.target_ratio) if args.target_ratio is not None else None
    if args.csv:
        print_sweep_csv(rows, chosen)
        return EXIT_OK
    rows_in = rows[0].rows_in
    described = f"{rows_in:,} rows" + (f" in {series:,} tags" if names.tag else "")
    single = _single_span(seen, series)
    span_text = f", span {single:g}" if single is not None else ", percentages of each tag's span"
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

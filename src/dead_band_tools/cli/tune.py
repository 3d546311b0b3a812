"""dead-band tune: a sweep of dead bands (or swinging-door deviations) over
the file in one streaming pass.

Every setting of the sweep has its own selection and error figures, all fed
the same chunks, so memory follows --chunk-size, the number of series and
the longest run of dropped rows of a series (see tune_errors), not the
file.  Percentages of the data's span need the spans first: one more pass
(percentages of a configured span, --span or --low and --high, need none).  Two
more selections with an infinite dead band (or deviation), one with
--max-time and one without, measure how far the rows that max time and
quality changes force cap the ratio.
"""
import argparse
import math
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol, cast

import numpy as np
import numpy.typing as npt

from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.chunk import Chunk, measured_times
from dead_band_tools.cli.common import EXIT_OK, EXIT_USAGE, CliError, FloatArray, Int64Array, order_by_code
from dead_band_tools.cli.defaults import DEFAULT_TAG_TARGET
from dead_band_tools.cli.fields import timestamp_options
from dead_band_tools.cli.inputs import Input
from dead_band_tools.cli.method_options import check_tune_options, span_option, tune_settings
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.retained import (
    ConfiguredSpans,
    Spans,
    SpanTracker,
    StreamingSelection,
    groups,
    measure_spans,
    span_of,
)
from dead_band_tools.cli.sources import CsvSource, ParquetSource, Source, column_names, csv_options, open_source
from dead_band_tools.cli.stopping import result_of
from dead_band_tools.cli.tag_coding import TagCodes
from dead_band_tools.cli.tune_errors import ErrorStream, Readings
from dead_band_tools.cli.tune_report import Report, SweepResult, report
from dead_band_tools.cli.writing import check_output
from dead_band_tools.parts import (
    DoorSettings,
    TimeUnit,
    Variant,
    all_cores,
    checked_settings,
    columns,
    door_variant,
    native,
    resolved_settings,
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


_NO_ROWS = np.empty(0, dtype=np.int64)


class Selection(Protocol):
    def push(self, chunk: Chunk, coded: tuple[Int64Array, list[Any]] | None,
             readings: Readings) -> tuple[Int64Array, Int64Array]:
        """The rows that became kept: (their series' codes, their positions within their series)."""

    def finish(self) -> tuple[Int64Array, Int64Array]:
        """The rows that the end of the file makes kept."""


class DeadBandSelection:
    """The rows that dead-band compression keeps, final as soon as they are read."""

    def __init__(self, band: DeadBand, limits: Limits, spans: Spans | None) -> None:
        self.selection = StreamingSelection(band, limits, spans)

    def push(self, chunk: Chunk, coded: tuple[Int64Array, list[Any]] | None,
             readings: Readings) -> tuple[Int64Array, Int64Array]:
        kept = self.selection.push(chunk, coded)
        return readings.codes[kept], readings.positions[kept]

    def finish(self) -> tuple[Int64Array, Int64Array]:
        return _NO_ROWS, _NO_ROWS


def door_deviation(amount: float) -> float:
    """The swinging door needs a deviation above 0: a percentage of a flat
    series' span (0) keeps the same rows with any deviation."""
    return amount if amount > 0 else float(np.finfo(np.float64).tiny)


class DoorSelection:
    """Swinging-door trending, the doors of every series carried natively in one DoorStates (the reach
    variant's trails too); `keys` are the series' tags by code, as the sweep meets them (None without tags)."""

    def __init__(self, deviation: DeadBand, limits: Limits, spans: Spans | None, keys: list[Any],
                 variant: Variant = "strict") -> None:
        self.deviation = deviation
        self.variant = variant
        self.limits = limits
        self.spans = spans
        self.keys = keys
        self.states = native.DoorStates()
        self._kept = _NO_ROWS
        self._kept_codes = _NO_ROWS

    def _resolved(self, key: Any) -> float:
        span = self.spans.span(key) if self.spans is not None else 0.0
        return door_deviation(self.deviation.resolve(span))

    def _settings(self, key: Any) -> DoorSettings:
        checked = checked_settings(self._resolved(key), self.limits.min_time, self.limits.max_time, self.variant)
        return resolved_settings(checked, 0.0)

    def _room(self, needed: int) -> None:
        if len(self._kept) < needed:
            self._kept = np.empty(needed, dtype=np.int64)
            self._kept_codes = np.empty(needed, dtype=np.int64)

    def push(self, chunk: Chunk, coded: tuple[Int64Array, list[Any]] | None,
             readings: Readings) -> tuple[Int64Array, Int64Array]:
        series = int(readings.codes.max()) + 1 if len(readings.codes) else 0
        while len(self.states) < series:
            self.states.add(self._settings(self.keys[len(self.states)]))
        prepared, unit = columns(chunk.timestamps, chunk.values, chunk.qualities, chunk.unit)
        # The readings that trail (the reach variant's) may be kept by this push too.
        self._room(3 * chunk.rows + self.states.trailing())
        kept = self.states.push(*prepared, readings.codes, readings.positions, None, unit, self._kept,
                                self._kept_codes)
        return self._kept_codes[:kept].copy(), self._kept[:kept].copy()

    def finish(self) -> tuple[Int64Array, Int64Array]:
        self._room(2 * len(self.states) + self.states.trailing())
        kept = self.states.finish(self._kept, self._kept_codes)
        return self._kept_codes[:kept].copy(), self._kept[:kept].copy()


class SeriesNumbering:
    """Each row's position within its series, counted across chunks, and
    the rows and NaN readings of every series so far."""

    def __init__(self) -> None:
        self.rows = np.empty(0, dtype=np.int64)
        self.nans = np.empty(0, dtype=np.int64)

    def number(self, codes: Int64Array, values: FloatArray, series: int) -> Int64Array:
        if len(self.rows) < series:
            grown = series - len(self.rows)
            self.rows = np.r_[self.rows, np.zeros(grown, dtype=np.int64)]
            self.nans = np.r_[self.nans, np.zeros(grown, dtype=np.int64)]
        order = order_by_code(codes)
        sorted_codes = codes[order]
        starts = np.flatnonzero(np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]) if len(codes) else _NO_ROWS
        within = np.arange(len(codes)) - np.repeat(starts, np.diff(np.r_[starts, len(codes)]))
        positions = np.empty(len(codes), dtype=np.int64)
        positions[order] = self.rows[sorted_codes] + within
        self.rows += np.bincount(codes, minlength=len(self.rows))
        self.nans += np.bincount(codes[np.isnan(values)], minlength=len(self.nans))
        return positions


# A deviation wider than any span of readings: the swinging door then keeps only the rows it is forced to.
UNBOUNDED_DEVIATION = 1e300


class KeptCount:
    """The rows that an infinite dead band (or deviation) keeps, by series:
    those that the first row, quality changes, NaN readings and max time
    force (and with the swinging door the last row)."""

    def __init__(self, method: str, limits: Limits, keys: list[Any], variant: Variant = "strict") -> None:
        widest = DeadBand(UNBOUNDED_DEVIATION if method == "swinging-door" else math.inf, False)
        self.selection = make_selection(method, widest, limits, None, keys, variant)
        self.kept = np.empty(0, dtype=np.int64)

    def _add(self, codes: Int64Array, series: int) -> None:
        self.kept = np.r_[self.kept, np.zeros(series - len(self.kept), dtype=np.int64)]
        self.kept += np.bincount(codes, minlength=series)

    def push(self, chunk: Chunk, coded: tuple[Int64Array, list[Any]] | None, readings: Readings, series: int) -> None:
        self._add(self.selection.push(chunk, coded, readings)[0], series)

    def finish(self, series: int) -> None:
        self._add(self.selection.finish()[0], series)


def make_selection(method: str, setting: DeadBand, limits: Limits, spans: Spans | None,
                   keys: list[Any], variant: Variant = "strict") -> Selection:
    if method == "swinging-door":
        return DoorSelection(setting, limits, spans, keys, variant)
    return DeadBandSelection(setting, limits, spans)


def sweep(source: Source, method: str, settings: Sequence[DeadBand], limits: Limits, spans: Spans | None,
          progress: Progress, variant: Variant = "strict") -> SweepResult:
    """Every setting of the sweep over the file in one streaming pass."""
    tags = TagCodes() if source.names.tag is not None else None
    keys: list[Any] = [None] if tags is None else []
    selections = [make_selection(method, setting, limits, spans, keys, variant) for setting in settings]
    streams = [ErrorStream() for _ in settings]
    caps = [KeptCount(method, limits, keys, variant)]
    if math.isfinite(limits.max_seconds):
        caps.append(KeptCount(method, Limits(limits.min_time, math.inf), keys, variant))
    numbering = SeriesNumbering()
    seen = SpanTracker()
    rows_in = 0
    last_times: npt.NDArray[Any] | None = None
    unit = "B" if source.kind == "csv" else "rows"
    # Each setting's selection and errors are fed the chunk on a thread of
    # their own: their walks run without the interpreter lock.
    workers = min(len(selections) + len(caps), all_cores())
    with progress.stage("sweeping", source.progress_total(), unit) as bar, \
            ThreadPoolExecutor(workers, thread_name_prefix="dead-band-sweep") as pool:
        for chunk in source.chunks():
            coded = None if tags is None else tags.encode(chunk.tags)
            seen.add(chunk.values, chunk.tags, coded)
            codes = np.zeros(chunk.rows, dtype=np.int64) if coded is None else coded[0]
            if coded is not None:
                keys.extend(coded[1])
            series = len(keys)
            readings = Readings(codes, numbering.number(codes, chunk.values, series), measured_times(chunk),
                                chunk.values)
            fed = [pool.submit(_feed, selection, stream, chunk, coded, readings, series)
                   for selection, stream in zip(selections, streams)]
            fed += [pool.submit(cap.push, chunk, coded, readings, series) for cap in caps]
            for task in fed:
                result_of(task)
            last_times = readings.times
            rows_in += chunk.rows
            bar.update(source.progress_done, rows_in)
    if last_times is not None:
        nothing = Readings(_NO_ROWS, _NO_ROWS, last_times[:0], np.empty(0, dtype=np.float64))
        for selection, stream in zip(selections, streams):
            stream.push(nothing, len(keys), *selection.finish())
            stream.finish()
        for cap in caps:
            cap.finish(len(keys))
    return SweepResult(keys, numbering.rows, numbering.nans, streams, caps[0].kept,
                       caps[1].kept if len(caps) > 1 else None, seen)


def _feed(selection: Selection, stream: ErrorStream, chunk: Chunk, coded: tuple[Int64Array, list[Any]] | None,
          readings: Readings, series: int) -> None:
    stream.push(readings, series, *selection.push(chunk, coded, readings))


def order_settings(settings: Sequence[DeadBand], spans: Spans | None, by_tag: bool) -> list[DeadBand]:
    """Smallest first: by the value they stand for, or with several tags by amount (all of one kind)."""
    if isinstance(spans, ConfiguredSpans):
        # Every tag's percentages are of the one span: all stand for the same values.
        return sorted(settings, key=lambda setting: setting.resolve(spans.width))
    if not by_tag or (spans is not None and len(spans.tags) == 1):
        whole = 0.0 if spans is None else spans.span(next(iter(spans.tags.codes), None))
        return sorted(settings, key=lambda setting: setting.resolve(whole))
    if len({setting.percent for setting in settings}) > 1:
        raise CliError("with --by, give the settings to sweep all as percentages or all as numbers", EXIT_USAGE)
    return sorted(settings, key=lambda setting: setting.amount)


def run_tune(args: argparse.Namespace) -> int:
    names = column_names(args)
    given = tune_settings(args)
    check_tune_options(args)
    if args.write_limits is not None:
        check_output(args.write_limits, [Path(args.input)], args.force, option="--write-limits")
    configured = span_option(args)
    percent = configured is None and any(setting.percent for setting in given)
    variant = door_variant(args.variant)
    limits = Limits(args.min_time, args.max_time)
    progress = Progress(quiet=args.quiet or args.no_progress)
    with open_source(Input(args.input, args.format), names, args.chunk_size, passes=2 if percent else 1,
                csv_options=csv_options(args),
                timestamps=timestamp_options(args)) as source:
        source.quiet = args.quiet
        if args.wide:
            from dead_band_tools.cli.wide import TaggedReadings, WideReadings, wide_layout

            assert isinstance(source, CsvSource | ParquetSource)
            tagged = TaggedReadings(WideReadings(source, wide_layout(source, args, ()), args.decimal))
            # The sweep reads the tags' readings as a long file by tag.
            source = cast(Source, tagged)
            names = tagged.names
        else:
            source.check_columns()
        spans = ConfiguredSpans(configured.width) if configured is not None else \
            measure_spans(source, progress) if percent else None
        settings = order_settings(given, spans, names.tag is not None)
        result = sweep(source, args.method, settings, limits, spans, progress, variant)
    if int(result.rows.sum()) == 0:
        raise CliError(f"{source.path}: no rows to tune on")
    report(Report(source.path, args.method, settings, limits, result, args.target_ratio, DEFAULT_TAG_TARGET,
                  by_tag=names.tag is not None, per_tag=args.per_tag, as_csv=args.csv,
                  sort=args.sort, variant=variant, span=configured), args.write_limits, args.force, args.decimal,
           args.sep)
    return EXIT_OK

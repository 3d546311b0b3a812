"""Reconstruction errors of a selection streamed over a file, series by series.

Every reading is compared with two reconstructions from the kept rows of
its series: "hold" takes the value of the last kept row at or before it,
"linear" joins the kept rows around it by a straight line in time (and
holds the last kept value after the last kept row), as
`dead_band_tools.reconstruct` does for a series in time order.  A
reading's errors are worked out once the next kept row of its series is
known, so each series carries its last kept row and the readings since it
from chunk to chunk: memory follows the chunk and the longest run of
dropped rows, not the file.  NaN readings, and readings whose
reconstruction is NaN (a kept NaN), are not compared.
"""
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools.cli.common import CliError, FloatArray, Int64Array

_EMPTY_CODES = np.empty(0, dtype=np.int64)


def _grown(array: npt.NDArray[Any], size: int, fill: Any) -> npt.NDArray[Any]:
    if len(array) >= size:
        return array
    return np.concatenate([array, np.full(size - len(array), fill, dtype=array.dtype)])


def common_times(first: npt.NDArray[Any], second: npt.NDArray[Any]) -> np.dtype[Any]:
    """The dtype that holds both timestamp columns exactly: int64 epoch
    milliseconds, or the finer of two datetime64 units."""
    if first.dtype.kind != second.dtype.kind:
        raise CliError("the timestamps mix datetimes and epoch milliseconds")
    return np.promote_types(first.dtype, second.dtype)


@dataclass
class ErrorFigures:
    """Per series (by code): the rows kept and, for each reconstruction, the
    largest error, the sum of errors and the number of readings compared."""

    kept: Int64Array = field(default_factory=lambda: _EMPTY_CODES.copy())
    hold: tuple[FloatArray, FloatArray, Int64Array] = field(default_factory=lambda: _empty_error_figures())
    linear: tuple[FloatArray, FloatArray, Int64Array] = field(default_factory=lambda: _empty_error_figures())

    def grow(self, series: int) -> None:
        self.kept = _grown(self.kept, series, 0)
        self.hold = _grown_error_figures(self.hold, series)
        self.linear = _grown_error_figures(self.linear, series)

    def add_kept(self, codes: Int64Array) -> None:
        self.kept += np.bincount(codes, minlength=len(self.kept))

    def add_errors(self, codes: Int64Array, hold: FloatArray, linear: FloatArray) -> None:
        self.hold = _added(self.hold, codes, hold)
        self.linear = _added(self.linear, codes, linear)


def _empty_error_figures() -> tuple[FloatArray, FloatArray, Int64Array]:
    return np.empty(0, dtype=np.float64), np.empty(0, dtype=np.float64), _EMPTY_CODES.copy()


def _grown_error_figures(figures: tuple[FloatArray, FloatArray, Int64Array],
                         series: int) -> tuple[FloatArray, FloatArray, Int64Array]:
    largest, total, counted = figures
    return _grown(largest, series, np.nan), _grown(total, series, 0.0), _grown(counted, series, 0)


def _added(figures: tuple[FloatArray, FloatArray, Int64Array], codes: Int64Array,
           errors: FloatArray) -> tuple[FloatArray, FloatArray, Int64Array]:
    largest, total, counted = figures
    compared = ~np.isnan(errors)
    codes, errors = codes[compared], errors[compared]
    if len(errors):
        # fmax: a series' first error replaces its NaN (nothing compared yet).
        found = np.full(len(largest), -np.inf)
        np.maximum.at(found, codes, errors)
        largest = np.where(found > -np.inf, np.fmax(largest, found), largest)
        total = total + np.bincount(codes, weights=errors, minlength=len(total))
        counted = counted + np.bincount(codes, minlength=len(counted))
    return largest, total, counted


@dataclass
class Readings:
    """Rows of several series: code of the series, position within it
    (0 for its first row in the file), timestamp and value."""

    codes: Int64Array
    positions: Int64Array
    times: npt.NDArray[Any]
    values: FloatArray

    def __len__(self) -> int:
        return len(self.codes)

    def taken(self, rows: Any) -> "Readings":
        return Readings(self.codes[rows], self.positions[rows], self.times[rows], self.values[rows])


def _joined(parts: list[Readings]) -> Readings:
    parts = [part for part in parts if len(part)] or parts[-1:]
    if len(parts) == 1:
        return parts[0]
    times = parts[0].times.dtype
    for part in parts[1:]:
        times = common_times(np.empty(0, dtype=times), part.times)
    return Readings(np.concatenate([part.codes for part in parts]),
                    np.concatenate([part.positions for part in parts]),
                    np.concatenate([part.times.astype(times) for part in parts]),
                    np.concatenate([part.values for part in parts]))


class _Runs:
    """The rows of a Readings sorted by series (stably, so in series order):
    where each series' run starts and ends, by row and by code."""

    def __init__(self, codes: Int64Array, series: int) -> None:
        rows = len(codes)
        self.starts = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1]]) if rows else _EMPTY_CODES
        lengths = np.diff(np.r_[self.starts, rows])
        self.row_start = np.repeat(self.starts, lengths)
        self.row_end = np.repeat(self.starts + lengths, lengths)
        self.codes = codes[self.starts]
        self.start_of = np.full(series, -1, dtype=np.int64)
        self.start_of[self.codes] = self.starts


class ErrorStream:
    """The errors of one selection, fed with each chunk's readings and the
    positions (within their series) of the rows that became kept."""

    def __init__(self) -> None:
        self.figures = ErrorFigures()
        # The readings after each series' last kept row, in the order read.
        self.pending: list[Readings] = []
        # The last kept row of each series (NaT/0 with has_last False before any).
        self.last_time: npt.NDArray[Any] | None = None
        self.last_value = np.empty(0, dtype=np.float64)
        self.has_last = np.empty(0, dtype=bool)

    @property
    def series(self) -> int:
        return len(self.has_last)

    def _grow(self, series: int, times: npt.NDArray[Any]) -> None:
        if self.last_time is None:
            self.last_time = np.zeros(0, dtype=times.dtype)
        self.last_time = self.last_time.astype(common_times(self.last_time, times))
        if series > self.series:
            self.last_time = _grown(self.last_time, series, 0)
            self.last_value = _grown(self.last_value, series, np.nan)
            self.has_last = _grown(self.has_last, series, False)
        self.figures.grow(series)

    def push(self, readings: Readings, series: int, kept_codes: Int64Array, kept_positions: Int64Array) -> None:
        """`readings` of the chunk, `series` the number of series met so far;
        the kept rows are among these readings or those still pending."""
        self._grow(series, readings.times)
        self.pending.append(readings)
        if len(kept_codes) == 0:
            # Nothing decided: a long run of dropped rows costs no sorting per chunk.
            return
        rows = _joined(self.pending)
        order = np.argsort(rows.codes, kind="stable")
        rows = rows.taken(order)
        runs = _Runs(rows.codes, series)
        marks = np.zeros(len(rows), dtype=bool)
        if len(kept_codes):
            first_positions = rows.positions[runs.start_of[kept_codes]]
            marks[runs.start_of[kept_codes] + kept_positions - first_positions] = True
        self.figures.add_kept(kept_codes)
        self.pending = [self._measure(rows, runs, marks)]

    def finish(self) -> None:
        """The readings after each series' last kept row: both reconstructions hold its value."""
        if not self.pending:
            return
        rows = _joined(self.pending)
        held = np.where(self.has_last[rows.codes], self.last_value[rows.codes], np.nan)
        with np.errstate(invalid="ignore"):
            errors = np.abs(rows.values - held)
        self.figures.add_errors(rows.codes, errors, errors)
        self.pending = []

    def _measure(self, rows: Readings, runs: _Runs, marks: npt.NDArray[np.bool_]) -> Readings:
        """Adds the errors of the rows up to each series' last kept one; gives the rows after it."""
        assert self.last_time is not None
        count = len(rows)
        index = np.arange(count)
        before = np.maximum.accumulate(np.where(marks, index, -1)) if count else _EMPTY_CODES
        after = np.minimum.accumulate(np.where(marks, index, count)[::-1])[::-1] if count else _EMPTY_CODES
        has_before = before >= runs.row_start
        decided = after < runs.row_end
        times = rows.times.astype(self.last_time.dtype).view(np.int64)
        last_times = self.last_time.view(np.int64)
        at = np.flatnonzero(decided)
        codes = rows.codes[at]
        inside, low = has_before[at], before[at]
        start_time = np.where(inside, times[low], last_times[codes])
        start_value = np.where(inside, rows.values[low], self.last_value[codes])
        anchored = inside | self.has_last[codes]
        held = np.where(anchored, start_value, np.nan)
        end_time, end_value = times[after[at]], rows.values[after[at]]
        linear = held.copy()
        between = anchored & (times[at] > start_time) & (end_time > start_time)
        fraction = (times[at][between] - start_time[between]).astype(np.float64) / (
            end_time[between] - start_time[between]).astype(np.float64)
        with np.errstate(invalid="ignore"):
            linear[between] = start_value[between] + fraction * (end_value[between] - start_value[between])
            values = rows.values[at]
            self.figures.add_errors(codes, np.abs(values - held), np.abs(values - linear))
        self._carry_last(rows, runs, before)
        return rows.taken(~decided)

    def _carry_last(self, rows: Readings, runs: _Runs, before: Int64Array) -> None:
        assert self.last_time is not None
        if len(runs.starts) == 0:
            return
        ends = np.r_[runs.starts[1:], len(rows)] - 1
        last = before[ends]
        found = last >= runs.starts
        codes, last = runs.codes[found], last[found]
        self.last_time[codes] = rows.times[last]
        self.last_value[codes] = rows.values[last]
        self.has_last[codes] = True

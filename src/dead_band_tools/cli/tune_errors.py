"""Reconstruction errors of a selection streamed over a file, series by series.

Every reading is compared with two reconstructions from the kept rows of
its series: "hold" takes the value of the last kept row at or before it,
"linear" joins the kept rows around it by a straight line in time (and
holds the last kept value after the last kept row), as
`dead_band_tools.reconstruct` does for a series in time order.  A
reading's errors are worked out once the next kept row of its series is
known, so each series carries its last kept row and the readings since it
from chunk to chunk (natively: `native.ReconstructionErrors`): memory
follows the chunk and the longest run of dropped rows, not the file.  NaN
readings, and readings whose reconstruction is NaN (a kept NaN), are not
compared.
"""
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools.cli.common import CliError, FloatArray, Int64Array
from dead_band_tools.parts import native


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

    kept: Int64Array
    hold: tuple[FloatArray, FloatArray, Int64Array]
    linear: tuple[FloatArray, FloatArray, Int64Array]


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


def _unit_ratio(coarse: np.dtype[Any], fine: np.dtype[Any]) -> int:
    """How many ticks of datetime64 dtype `fine` make one of `coarse`."""
    tick = np.ones(1, dtype=f"m8[{np.datetime_data(coarse)[0]}]")
    return int(tick.astype(f"m8[{np.datetime_data(fine)[0]}]").view(np.int64)[0])


class ErrorStream:
    """The errors of one selection, fed with each chunk's readings and the
    positions (within their series) of the rows that became kept."""

    def __init__(self) -> None:
        self.errors = native.ReconstructionErrors()
        # The dtype every time held is in: the finest datetime64 unit met so
        # far, or int64 epoch counts.
        self.times: np.dtype[Any] | None = None
        self.finished: ErrorFigures | None = None

    def _native_times(self, times: npt.NDArray[Any]) -> Int64Array:
        if self.times is None:
            self.times = times.dtype if times.dtype.kind == "M" else np.dtype(np.int64)
        # Refuses epoch counts after datetimes, and datetimes after counts.
        common = common_times(np.empty(0, dtype=self.times), times)
        if times.dtype.kind != "M":
            return np.asarray(times, dtype=np.int64)
        if common != self.times:
            self.errors.rescale(_unit_ratio(self.times, common))
            self.times = common
        return np.asarray(times.astype(common, copy=False).view(np.int64))

    def push(self, readings: Readings, series: int, kept_codes: Int64Array, kept_positions: Int64Array) -> None:
        """`readings` of the chunk, `series` the number of series met so far;
        the kept rows are among these readings or those still waiting."""
        self.errors.push(readings.codes, self._native_times(readings.times), readings.values, kept_codes,
                         kept_positions, series)

    def finish(self) -> None:
        """The readings after each series' last kept row: both reconstructions hold its value."""
        self.errors.finish()
        self.finished = self._figures()

    @property
    def figures(self) -> ErrorFigures:
        return self.finished if self.finished is not None else self._figures()

    def _figures(self) -> ErrorFigures:
        kept, hold_largest, hold_total, hold_counted, linear_largest, linear_total, linear_counted = (
            self.errors.figures())
        return ErrorFigures(np.frombuffer(kept, dtype=np.int64),
                            (np.frombuffer(hold_largest), np.frombuffer(hold_total),
                             np.frombuffer(hold_counted, dtype=np.int64)),
                            (np.frombuffer(linear_largest), np.frombuffer(linear_total),
                             np.frombuffer(linear_counted, dtype=np.int64)))

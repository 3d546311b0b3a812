"""The series that kept rows stand for, and how far it is from the original.

Dead-band compression bounds the error of a step-hold reconstruction: each
reading is replaced by the last kept reading at or before its time, which
is within the dead band of it (unless `min_time` held a change back).  A
linear reconstruction, what plots and historians draw between stored
points, can be closer or further away.
"""
from __future__ import annotations

import math
import sys
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools._bands import refuse_duration
from dead_band_tools._columns import Column, as_array
from dead_band_tools._durations import _UNIT_MILLISECONDS

# A reconstruction: "hold" (step-hold) or "linear".
Method: TypeAlias = Literal["hold", "linear"]
# Kept rows: a pandas or polars DataFrame, or the module's [timestamp_ms, value, quality] lists.
Kept: TypeAlias = Any

METHODS = ("hold", "linear")


@dataclass(frozen=True)
class ErrorStats:
    """Absolute errors of a reconstruction over the readings it was compared on.

    `max`, `mean` and `rms` are NaN and `row` None when no reading was
    compared.  `row` is the position (0-based) in the original of the
    first reading with the largest error.  `compared` readings had a number
    both in the original and in the reconstruction; `skipped` did not (a
    NaN reading, or a time before the first kept row or in a kept gap).

    With a `bound` given to `error_stats`, `beyond` is the number of
    compared readings whose error is more than it, and `held` says whether
    there are none; both are None without one.
    """

    max: float
    mean: float
    rms: float
    row: int | None
    compared: int
    skipped: int
    bound: float | None = None
    beyond: int | None = None

    @property
    def held(self) -> bool | None:
        """Whether every compared reading lies within `bound` (None without one)."""
        return None if self.beyond is None else self.beyond == 0


def _kept_columns(kept: Kept, timestamp: str, value: str) -> tuple[npt.NDArray[Any], npt.NDArray[np.float64]]:
    """(timestamps, values) of the kept rows: a table's two columns or the lists of the module."""
    if isinstance(kept, list):
        if any(not isinstance(point, (list, tuple)) or len(point) != 3 for point in kept):
            raise TypeError("kept must be a DataFrame or a list of [timestamp_ms, value, quality] points")
        stamps = np.array([point[0] for point in kept], dtype=np.int64)
        values = np.array([point[1] for point in kept], dtype=np.float64)
        return stamps, values
    polars = sys.modules.get("polars")
    if not isinstance(kept, pd.DataFrame) and not (polars is not None and isinstance(kept, polars.DataFrame)):
        raise TypeError(f"kept must be a pandas or polars DataFrame or a list of points, not {type(kept).__name__}")
    for name in (timestamp, value):
        if name not in kept.columns:
            raise KeyError(f"kept has no column {name!r}")
    return _time_column(kept[timestamp], "kept timestamps"), _number_column(kept[value], "kept values")


def _time_kind(array: npt.NDArray[Any], name: str) -> str:
    """'ms' for integer epoch milliseconds, 'datetime' for datetime64 of any unit."""
    if array.dtype.kind in "iu":
        return "ms"
    if array.dtype.kind == "M":
        return "datetime"
    raise TypeError(f"{name} must be integer epoch milliseconds or datetime64, got dtype {array.dtype}")


def _timezone_of(column: object) -> object:
    """The zone of a tz-aware pandas or polars column, None for any other."""
    dtype = getattr(column, "dtype", None)
    return getattr(dtype, "tz", None) or getattr(dtype, "time_zone", None)


def _number_column(column: Any, name: str) -> npt.NDArray[np.float64]:
    """A numeric column as float64, pandas' NA as NaN."""
    if isinstance(getattr(column, "dtype", None), pd.api.extensions.ExtensionDtype):
        widened: npt.NDArray[np.float64] = column.to_numpy(dtype=np.float64, na_value=np.nan)
        return widened
    array = as_array(column, name)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be numbers, got dtype {array.dtype}")
    return array.astype(np.float64, copy=False)


def _time_column(column: Any, name: str) -> npt.NDArray[Any]:
    if isinstance(column, (list, tuple)):
        return np.asarray(column)
    return as_array(column, name)


def _common_counts(kept_stamps: npt.NDArray[Any], at_stamps: npt.NDArray[Any], kept_zone: object,
                   at_zone: object, names: tuple[str, str]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Both timestamp columns (named `names` in messages) as int64 counts of one unit that holds both exactly.

    TypeError when their kinds differ, ValueError when no unit holds both.
    """
    kept_name, at_name = names
    kinds = (_time_kind(kept_stamps, kept_name), _time_kind(at_stamps, at_name))
    if kinds[0] != kinds[1]:
        raise TypeError(f"{at_name} must be timestamps of the kind of the kept column: the kept rows have "
                        f"{'integer milliseconds' if kinds[0] == 'ms' else 'datetime64'}, {at_name} has dtype "
                        f"{at_stamps.dtype}")
    if (kept_zone is None) != (at_zone is None):
        raise TypeError(f"{at_name} and the kept timestamps must both be tz-aware or both naive")
    if kinds[0] == "ms":
        return kept_stamps.astype(np.int64), at_stamps.astype(np.int64)
    # Naive and tz-aware columns alike arrive as datetime64 (UTC instants).
    if np.isnat(kept_stamps).any() or np.isnat(at_stamps).any():
        raise ValueError("timestamps must not be NaT")
    named = ((kept_name, kept_stamps), (at_name, at_stamps))
    for unit in _shared_units(kept_stamps.dtype, at_stamps.dtype):
        counts = [_exact_counts(stamps, unit) for _, stamps in named]
        if counts[0] is not None and counts[1] is not None:
            return counts[0], counts[1]
    raise _unit_mismatch(named)


def _unit_length(dtype: np.dtype[Any]) -> Fraction | None:
    """Milliseconds in one count of a datetime64 dtype; None for months and years, which differ in length."""
    unit, count = np.datetime_data(dtype)
    return _UNIT_MILLISECONDS[unit] * count if unit in _UNIT_MILLISECONDS else None


def _shared_units(first: np.dtype[Any], second: np.dtype[Any]) -> list[np.dtype[Any]]:
    """The datetime64 dtypes to compare two columns in, finest first: their common unit, then the coarser fixed
    units up to the coarser of their own (beyond it, no column becomes whole where it was not)."""
    finest = np.promote_types(first, second)
    least = _unit_length(finest)
    if least is None:
        return [finest]
    own = [_unit_length(first), _unit_length(second)]
    coarsest: Fraction | float = math.inf if own[0] is None or own[1] is None else max(own[0], own[1])
    coarser = [np.dtype(f"datetime64[{unit}]") for unit, length in reversed(_UNIT_MILLISECONDS.items())
               if least < length <= coarsest]
    return [finest, *coarser]


def _exact_counts(stamps: npt.NDArray[Any], unit: np.dtype[Any]) -> npt.NDArray[np.int64] | None:
    """The counts of `stamps` in `unit` when every one converts exactly, else None.

    numpy's cast keeps nothing that a coarser unit cuts off, and a value
    beyond the range either wraps (numpy before 2.5) or raises OverflowError:
    a value that converts back to itself did neither.
    """
    try:
        converted = stamps.astype(unit)
        if not np.array_equal(converted.astype(stamps.dtype), stamps):
            return None
    except OverflowError:
        return None
    return converted.view(np.int64)


def _first_row_beyond(stamps: npt.NDArray[Any], unit: np.dtype[Any]) -> int:
    """The first of `stamps` that does not convert to `unit` exactly (one does not)."""
    try:
        return int(np.flatnonzero(stamps.astype(unit).astype(stamps.dtype) != stamps)[0])
    except OverflowError:
        return next(row for row in range(len(stamps)) if _exact_counts(stamps[row:row + 1], unit) is None)


def _unit_mismatch(named: tuple[tuple[str, npt.NDArray[Any]], ...]) -> ValueError:
    """The error for columns that no unit holds both exactly, naming a row that their finer unit cannot hold."""
    finest = np.promote_types(named[0][1].dtype, named[1][1].dtype)
    # In the finer unit nothing is cut off: a column that fails there holds a row beyond its range.
    name, stamps = next((name, stamps) for name, stamps in named if _exact_counts(stamps, finest) is None)
    row = _first_row_beyond(stamps, finest)
    return ValueError(f"{name}: {stamps[row]} at row {row} is beyond the range of {finest}, the finer unit of the "
                      f"two timestamp columns, and no coarser unit holds both exactly: give both columns in one "
                      f"unit that holds them")


def _check_ascending(stamps: npt.NDArray[np.int64]) -> None:
    falls = np.flatnonzero(np.diff(stamps) < 0)
    if falls.size:
        row = int(falls[0]) + 1
        raise ValueError(f"the kept rows must be in time order; row {row} lies before row {row - 1}")


def _hold(stamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64],
          at: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.intp]]:
    before = np.searchsorted(stamps, at, side="right") - 1
    result = np.full(at.shape, np.nan)
    found = before >= 0
    result[found] = values[before[found]]
    return result, before


def _linear(stamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64],
            at: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    result, before = _hold(stamps, values, at)
    after = before + 1
    # Strictly between the last kept row at or before and the first after.
    inside = (before >= 0) & (after < len(stamps))
    inside[inside] &= stamps[before[inside]] < at[inside]
    low, high = before[inside], after[inside]
    span = (stamps[high] - stamps[low]).astype(np.float64)
    fraction = (at[inside] - stamps[low]).astype(np.float64) / span
    with np.errstate(invalid="ignore"):
        result[inside] = values[low] + fraction * (values[high] - values[low])
    return result


def _check_method(method: str) -> None:
    if method not in METHODS:
        raise ValueError(f"method must be one of {list(METHODS)}, got {method!r}")


def reconstruct(kept: Kept, at: Column | list[int], method: Method = "hold", timestamp: str = "Timestamp",
                value: str = "Value") -> npt.NDArray[np.float64]:
    """The values that the kept rows give at the times `at`, as a float64 array.

    `kept` is a DataFrame of kept rows (as `compress_frame` returns them)
    with the columns named by `timestamp` and `value`, or the
    ``[timestamp_ms, value, quality]`` lists of
    `dead_band.compress_dataframe_cython`; its rows must be in time order.
    `at` holds timestamps of the same kind as the kept ones: integer epoch
    milliseconds, or datetime64 (tz-aware on both sides or naive on both).
    datetime64 columns of different units are compared in the finest unit
    that holds both exactly: their common unit, or a coarser one when a
    time does not fit its range (kept rows of datetime64[s] beyond 2262
    and `at` of datetime64[ns] in whole seconds are compared in seconds).
    When no unit holds both, ValueError names the column and the row.

    With ``method="hold"`` (step-hold, the reconstruction that the dead band
    bounds) a time takes the value of the last kept row at or before it;
    with ``method="linear"`` the values of the kept rows around it are
    joined by a straight line, and after the last kept row that value
    holds.  Times before the first kept row give NaN, and so does a kept
    NaN reading (a gap): up to the next kept row, and for "linear" also
    from the kept row before it.
    """
    _check_method(method)
    return _reconstructed(kept, at, method, timestamp, value, "at")


def _reconstructed(kept: Kept, at: Column | list[int], method: Method, timestamp: str, value: str,
                   at_name: str) -> npt.NDArray[np.float64]:
    """`reconstruct`, naming the times `at_name` in messages."""
    kept_stamps, values = _kept_columns(kept, timestamp, value)
    kept_zone = None if isinstance(kept, list) else _timezone_of(kept[timestamp])
    kept_name = "kept timestamps" if isinstance(kept, list) else f"kept column {timestamp!r}"
    at_stamps = _time_column(at, at_name)
    stamps, times = _common_counts(kept_stamps, at_stamps, kept_zone, _timezone_of(at), (kept_name, at_name))
    _check_ascending(stamps)
    if method == "hold":
        return _hold(stamps, values, times)[0]
    return _linear(stamps, values, times)


def _checked_bound(bound: object) -> float | None:
    if bound is None:
        return None
    refuse_duration(bound, "bound")
    if isinstance(bound, bool) or not isinstance(bound, (int, float, np.integer, np.floating)):
        raise TypeError(f"bound must be a number of value units, not {type(bound).__name__}")
    number = float(bound)
    if not number >= 0:
        raise ValueError(f"bound must be 0 or more, got {bound!r}")
    return number


def error_stats(original: Any, kept: Kept, method: Method = "hold", timestamp: str = "Timestamp",
                value: str = "Value", *, bound: float | None = None) -> ErrorStats:
    """ErrorStats of the reconstruction of `original` from `kept` at the original's times.

    `original` is the table that was compressed, `kept` its kept rows (as
    for `reconstruct`); the error of a reading is the absolute difference
    of its value and the reconstruction at its time.  NaN readings, and
    readings that the reconstruction leaves NaN, are counted as skipped.

    `bound` (value units, 0 or more): also count the compared readings
    whose error is more than it, to tell whether the bound that a method
    promises held: a dead band's with ``method="hold"``, a swinging door's
    deviation with ``method="linear"``.  The comparison is exact, and the
    errors are those of double arithmetic: the dead band compares
    differences rounded to single precision, so its bound is
    ``band * (1 + 2**-23)``; the strict swinging door's holds up to about
    16 units in the last place of the values involved.
    """
    _check_method(method)
    limit = _checked_bound(bound)
    if timestamp not in original.columns or value not in original.columns:
        raise KeyError(f"original must have the columns {timestamp!r} and {value!r}")
    readings = _number_column(original[value], "original values")
    rebuilt = _reconstructed(kept, original[timestamp], method, timestamp, value, f"original column {timestamp!r}")
    with np.errstate(invalid="ignore"):
        errors = np.abs(readings - rebuilt)
    compared = ~np.isnan(errors)
    count = int(compared.sum())
    skipped = len(errors) - count
    counted = errors[compared]
    beyond = None if limit is None else int(np.count_nonzero(counted > limit))
    if count == 0:
        return ErrorStats(math.nan, math.nan, math.nan, None, 0, skipped, limit, beyond)
    largest = float(counted.max())
    row = int(np.flatnonzero(compared)[int(np.argmax(counted))])
    return ErrorStats(largest, float(counted.mean()), math.sqrt(float(np.mean(np.square(counted)))), row, count,
                      skipped, limit, beyond)

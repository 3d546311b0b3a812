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
from typing import Any, Literal, TypeAlias, overload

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
                value: str = "Value", *, by: str | None = None) -> npt.NDArray[np.float64]:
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

    With `by` (the tag column of a long table, as `compress_tags` takes it)
    `kept` holds the kept rows of many tags, each tag's rows in time order,
    and `at` is a DataFrame with the columns `by` and `timestamp`: each of
    its rows takes the value that the kept rows of its own tag give at its
    time, NaN for a tag with no kept rows.  Missing tags (NaN, None) form
    one tag of their own, as in `compress_tags`.  The result has one value
    per row of `at`, in its order.
    """
    _check_method(method)
    if by is not None:
        return _tag_reconstruction(kept, at, method, timestamp, value, by, "at").values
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
    return _rebuilt(stamps, values, times, method)


def _rebuilt(stamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64], times: npt.NDArray[np.int64],
             method: Method) -> npt.NDArray[np.float64]:
    if method == "hold":
        return _hold(stamps, values, times)[0]
    return _linear(stamps, values, times)


@dataclass(frozen=True)
class _TagReconstruction:
    """The reconstruction of every row of a long table from the kept rows of
    its own tag: `values` by row, `codes` each row's tag as a position in
    `tags` (sorted, a missing tag last), `kept_codes` those of the kept rows."""

    values: npt.NDArray[np.float64]
    codes: npt.NDArray[np.intp]
    kept_codes: npt.NDArray[np.intp]
    tags: list[Any]


def _tag_column(table: Any, by: str, role: str) -> npt.NDArray[Any]:
    """A tag column as an object array: strings, numbers or missing tags, whatever its dtype."""
    if isinstance(table, list):
        raise TypeError(f"with by=, {role} must be a DataFrame with the tag column {by!r}")
    if by not in table.columns:
        raise KeyError(f"{role} has no column {by!r}")
    column = table[by]
    if hasattr(column, "to_list") and not isinstance(column, pd.Series):
        return np.array(column.to_list() + [None], dtype=object)[:-1]  # polars
    return np.asarray(column.astype(object) if isinstance(column, pd.Series) else column, dtype=object)


def _tag_groups(codes: npt.NDArray[np.intp], count: int) -> list[npt.NDArray[np.intp]]:
    """The positions of each code's rows, in order, for codes 0 to `count` - 1."""
    order = np.argsort(codes, kind="stable")
    edges = np.searchsorted(codes[order], np.arange(count + 1))
    return [order[edges[code]:edges[code + 1]] for code in range(count)]


def _tag_reconstruction(kept: Kept, at: Any, method: Method, timestamp: str, value: str, by: str,
                        role: str) -> _TagReconstruction:
    """`reconstruct` with `by`, naming `at` by `role` in messages."""
    kept_tags = _tag_column(kept, by, "kept")
    at_tags = _tag_column(at, by, role)
    if timestamp not in at.columns:
        raise KeyError(f"{role} has no column {timestamp!r}")
    codes, uniques = pd.factorize(np.concatenate([at_tags, kept_tags]), sort=True, use_na_sentinel=False)
    at_codes, kept_codes = codes[:len(at_tags)], codes[len(at_tags):]
    kept_stamps, kept_values = _kept_columns(kept, timestamp, value)
    at_name = f"{role} column {timestamp!r}"
    stamps, times = _common_counts(kept_stamps, _time_column(at[timestamp], at_name), _timezone_of(kept[timestamp]),
                                   _timezone_of(at[timestamp]), (f"kept column {timestamp!r}", at_name))
    tags = list(uniques)
    rebuilt = np.full(len(at_codes), np.nan)
    for code, (rows, kept_rows) in enumerate(zip(_tag_groups(at_codes, len(tags)),
                                                 _tag_groups(kept_codes, len(tags)))):
        tag_stamps = stamps[kept_rows]
        _check_tag_ascending(tag_stamps, kept_rows, tags[code])
        if len(rows) and len(kept_rows):
            rebuilt[rows] = _rebuilt(tag_stamps, kept_values[kept_rows], times[rows], method)
    return _TagReconstruction(rebuilt, at_codes, kept_codes, tags)


def _check_tag_ascending(stamps: npt.NDArray[np.int64], rows: npt.NDArray[np.intp], tag: object) -> None:
    falls = np.flatnonzero(np.diff(stamps) < 0)
    if falls.size:
        later, earlier = int(rows[falls[0] + 1]), int(rows[falls[0]])
        raise ValueError(f"the kept rows of each tag must be in time order; of tag {tag!r}, row {later} lies "
                         f"before row {earlier}")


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


@overload
def error_stats(original: Any, kept: Kept, method: Method = ..., timestamp: str = ..., value: str = ..., *,
                bound: float | None = ..., by: None = ..., margins_name: str = ...) -> ErrorStats: ...


@overload
def error_stats(original: Any, kept: Kept, method: Method = ..., timestamp: str = ..., value: str = ..., *,
                bound: float | None = ..., by: str, margins_name: str = ...) -> pd.DataFrame: ...


def error_stats(original: Any, kept: Kept, method: Method = "hold", timestamp: str = "Timestamp",
                value: str = "Value", *, bound: float | None = None, by: str | None = None,
                margins_name: str = "All") -> ErrorStats | pd.DataFrame:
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

    With `by` (the tag column of a long table, as `compress_tags` takes
    it), each reading is reconstructed from the kept rows of its own tag
    (see `reconstruct`), and the result is a pandas DataFrame with one row
    per tag of `original`, indexed by tag (sorted, a missing tag last) and
    with the fields of ErrorStats as columns (``held`` too with a `bound`),
    followed by one more row, labelled `margins_name` ("All", as the total
    of ``pandas.pivot_table(..., margins=True)``), for all readings of all
    tags together: its max is the largest of the tags', its mean and rms
    are over every compared reading.  ``stats.loc["All"]`` is the total,
    ``stats.drop("All")`` the tags.  `row` is a position in the whole of
    `original` in every row, NA where nothing was compared.  A tag named
    `margins_name` is refused (ValueError: choose another), and so is a
    tag of `kept` that `original` has not.
    """
    _check_method(method)
    limit = _checked_bound(bound)
    if timestamp not in original.columns or value not in original.columns:
        raise KeyError(f"original must have the columns {timestamp!r} and {value!r}")
    readings = _number_column(original[value], "original values")
    if by is not None:
        return _tag_error_stats(original, readings, kept, method, timestamp, value, by, limit, margins_name)
    rebuilt = _reconstructed(kept, original[timestamp], method, timestamp, value, f"original column {timestamp!r}")
    errors = _errors(readings, rebuilt)
    return _stats(errors, np.arange(len(errors)), limit)


def _errors(readings: npt.NDArray[np.float64], rebuilt: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    with np.errstate(invalid="ignore"):
        errors: npt.NDArray[np.float64] = np.abs(readings - rebuilt)
    return errors


def _stats(errors: npt.NDArray[np.float64], rows: npt.NDArray[np.intp], limit: float | None) -> ErrorStats:
    """ErrorStats of `errors` (NaN where not compared), `rows` their positions in the original."""
    compared = ~np.isnan(errors)
    count = int(compared.sum())
    skipped = len(errors) - count
    counted = errors[compared]
    beyond = None if limit is None else int(np.count_nonzero(counted > limit))
    if count == 0:
        return ErrorStats(math.nan, math.nan, math.nan, None, 0, skipped, limit, beyond)
    largest = float(counted.max())
    row = int(rows[np.flatnonzero(compared)[int(np.argmax(counted))]])
    return ErrorStats(largest, float(counted.mean()), math.sqrt(float(np.mean(np.square(counted)))), row, count,
                      skipped, limit, beyond)


_STATS_COLUMNS = ("max", "mean", "rms", "row", "compared", "skipped")
_BOUND_COLUMNS = ("bound", "beyond", "held")


def _tag_error_stats(original: Any, readings: npt.NDArray[np.float64], kept: Kept, method: Method, timestamp: str,
                     value: str, by: str, limit: float | None, margins_name: str) -> pd.DataFrame:
    rebuilt = _tag_reconstruction(kept, original, method, timestamp, value, by, "original")
    present = np.zeros(len(rebuilt.tags), dtype=bool)
    present[rebuilt.codes] = True
    strays = [rebuilt.tags[code] for code in np.unique(rebuilt.kept_codes) if not present[code]]
    if strays:
        raise ValueError(f"kept has rows of tags that original has not: {strays[:5]!r}")
    if any(tag == margins_name for tag in rebuilt.tags if isinstance(tag, str)):
        raise ValueError(f"a tag is named {margins_name!r}, the label of the total: give another margins_name")
    errors = _errors(readings, rebuilt.values)
    groups = _tag_groups(rebuilt.codes, len(rebuilt.tags))
    found = [_stats(errors[rows], rows, limit) for rows in groups]
    found.append(_stats(errors, np.arange(len(errors)), limit))
    columns = _STATS_COLUMNS + (_BOUND_COLUMNS if limit is not None else ())
    table = pd.DataFrame({name: [getattr(stats, name) for stats in found] for name in columns},
                         index=pd.Index([*rebuilt.tags, margins_name], name=by, dtype=object))
    table["row"] = table["row"].astype("Int64")
    return table

"""Caller columns turned into the buffers the native loop reads.

Nothing is converted here as a whole: the native readers widen each
element as they read it (values to float64, qualities and timestamps to
int64, in either byte order), so a column of any real number type is read
in place.  Nullable pandas columns pass their data and their NA mask.

Timestamps travel with a unit: None for epoch milliseconds, or
(numerator, denominator, nat), the milliseconds that one count is worth
and whether the smallest int64 is NaT (datetime64).  The native loop
converts each count exactly and truncates toward zero.
"""
from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools._choices import TIMESTAMP_UNITS as TIMESTAMP_UNITS
from dead_band_tools._durations import _UNIT_MILLISECONDS

if TYPE_CHECKING:
    # The buffer protocol's type; collections.abc has it from Python 3.12 on.
    from typing_extensions import Buffer


class ToNumpy(Protocol):
    def to_numpy(self) -> Any: ...


# A one-dimensional column: a numpy array, a pandas or polars Series, any
# object with to_numpy(), or any object exporting a one-dimensional buffer.
# Timestamps are integers or floats counting a unit since the epoch, or
# datetime64 of any unit (also tz-aware); values of any real number type;
# qualities of any integer type.
Column: TypeAlias = "npt.NDArray[Any] | ToNumpy | Buffer"
# What one count of numeric timestamps is.
TimeUnit: TypeAlias = Literal["s", "ms", "us", "ns"]
# How the native loop reads timestamps: None for epoch milliseconds, or
# (numerator, denominator, nat): the milliseconds of one count, and whether
# the smallest int64 is NaT.
Unit: TypeAlias = tuple[int, int, bool] | None
# The native functions' leading arguments: timestamps, values, qualities,
# and the NA masks of the values and the qualities (None: no NA).
Prepared: TypeAlias = tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], "npt.NDArray[np.bool_] | None",
                            "npt.NDArray[np.bool_] | None"]


# Made once: numpy turns a scalar type into a dtype anew on every call.
_INDEX_DTYPE = np.dtype(np.int64)

# pandas' nullable numbers: a data array and a bool mask, true at NA.
_MASKED_ARRAYS = (pd.arrays.IntegerArray, pd.arrays.FloatingArray)


def as_array(column: Column, name: str) -> npt.NDArray[Any]:
    """`column` as a one-dimensional numpy array, without a copy where the source allows."""
    if isinstance(column, np.ndarray):
        array = column
    elif isinstance(zoned := getattr(column, "dtype", None), pd.DatetimeTZDtype):
        # A tz-aware column's to_numpy() gives Timestamp objects; its UTC
        # instants are a datetime64 array of the same unit.
        array = cast(Any, column).to_numpy(dtype=np.dtype(f"datetime64[{zoned.unit}]"))
    elif hasattr(column, "to_numpy"):
        array = np.asarray(column.to_numpy())
    else:
        try:
            view = memoryview(column)
        except TypeError:
            raise TypeError(f"{name} must be a numpy array, a Series, an object with to_numpy() or a "
                            f"one-dimensional buffer, not {type(column).__name__}") from None
        array = np.asarray(view)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {array.shape}")
    return array


def _first_null(column: object) -> int | None:
    """The position of the first missing element of a polars Series, or None."""
    if type(column) is np.ndarray:
        return None
    null_count = getattr(column, "null_count", None)
    is_null = getattr(column, "is_null", None)
    if not callable(null_count) or not callable(is_null) or null_count() == 0:
        return None
    return int(is_null().arg_true()[0])


def _masked_parts(column: Column, name: str) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(data array, NA mask or None) of a column; pandas' nullable numbers keep their data in place."""
    if type(column) is np.ndarray:
        return as_array(column, name), None
    array = column if isinstance(column, _MASKED_ARRAYS) else getattr(column, "array", None)
    if isinstance(array, _MASKED_ARRAYS):
        # The masked array's own buffers: no public accessor gives them without a copy.
        masked = cast(Any, array)
        data: npt.NDArray[Any] = masked._data
        mask: npt.NDArray[np.bool_] = masked._mask
        return data, (mask if mask.any() else None)
    return as_array(column, name), None


def _is_real(dtype: np.dtype[Any]) -> bool:
    # float128 and other long doubles hold more than a float64 reading.
    return dtype.kind in "iu" or (dtype.kind == "f" and dtype.itemsize <= 8)


# Timestamp dtypes whose reading is kept: a process sees few of them (one
# per unit and byte order), and working one out costs as much as a small call.
_KEPT_DATETIME_READINGS = 64


@functools.lru_cache(maxsize=_KEPT_DATETIME_READINGS)
def _datetime_reading(dtype: np.dtype[Any]) -> tuple[bool, np.dtype[np.int64], Unit]:
    """(whether the unit is calendar years or months, the dtype of the counts, the native unit) of a datetime64
    dtype; for a calendar unit, those of the native datetime64[D] that it is first converted to."""
    unit, count = np.datetime_data(dtype)
    if unit in ("Y", "M"):
        # Years and months differ in length: the calendar gives their days.
        _, day_counts, day_unit = _datetime_reading(np.dtype("datetime64[D]"))
        return True, day_counts, day_unit
    if unit not in _UNIT_MILLISECONDS:
        raise TypeError(f"timestamps of dtype {dtype} carry no time unit")
    milliseconds = _UNIT_MILLISECONDS[unit] * count
    # The counts in their own byte order: the native reader swaps them.
    counts = np.dtype(np.int64).newbyteorder(cast(Any, dtype.byteorder))
    return False, counts, (milliseconds.numerator, milliseconds.denominator, True)


def _datetime_counts(array: npt.NDArray[Any]) -> tuple[npt.NDArray[np.int64], Unit]:
    calendar, counts, unit = _datetime_reading(array.dtype)
    if calendar:
        array = array.astype("datetime64[D]")
    return array.view(counts), unit


def numeric_unit(unit: str) -> Unit:
    """The native unit of numeric timestamps counted in `unit`."""
    if unit not in TIMESTAMP_UNITS:
        raise ValueError(f"unit must be one of {list(TIMESTAMP_UNITS)}, got {unit!r}")
    if unit == "ms":
        return None
    milliseconds = _UNIT_MILLISECONDS[unit]
    return (milliseconds.numerator, milliseconds.denominator, False)


def timestamp_column(column: Column, unit: str = "ms") -> tuple[npt.NDArray[Any], Unit]:
    """(array, native unit) of a timestamp column.

    Integers and floats count `unit`s since the epoch; datetime64 carries
    its own unit, so any other `unit` than the default is refused for it.
    """
    native_unit = numeric_unit(unit)
    row = _first_null(column)
    if row is not None:
        raise ValueError(f"timestamps hold a null at row {row}")
    array, mask = _masked_parts(column, "timestamps")
    if mask is not None:
        raise ValueError(f"timestamps hold NA at row {int(np.argmax(mask))}")
    if array.dtype.kind == "M":
        if unit != "ms":
            raise ValueError(f"unit={unit!r} is for numeric timestamps; datetime64 timestamps carry their own unit")
        return _datetime_counts(array)
    if _is_real(array.dtype):
        return array, native_unit
    raise TypeError(f"timestamps must be integers or floats of epoch {unit}, or datetime64, got dtype {array.dtype}")


def value_column(column: Column) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(array, NA mask or None) of a value column of any real number type."""
    array, mask = _masked_parts(column, "values")
    if not _is_real(array.dtype):
        raise TypeError(f"values must be real numbers (integers or floats), got dtype {array.dtype}")
    return array, mask


def quality_column(column: Column | None, rows: int) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(array, NA mask or None) of a quality column of any integer type; None stands for one constant quality."""
    if column is None:
        # One quality for every row: a single element read with stride 0.
        return np.broadcast_to(np.zeros(1, dtype=np.int64), (rows,)), None
    row = _first_null(column)
    if row is not None:
        raise ValueError(f"qualities hold a null at row {row}")
    array, mask = _masked_parts(column, "qualities")
    if array.dtype.kind not in "iu":
        raise TypeError(f"qualities must be integers, got dtype {array.dtype}")
    return array, mask


def _plain_columns(timestamps: Column, values: Column, qualities: Column | None,
                   unit: str) -> tuple[Prepared, Unit] | None:
    """The native arguments of one-dimensional numpy arrays of types that need no check beyond their dtype, or
    None for any other columns (which the generic readers then check and name)."""
    if type(timestamps) is not np.ndarray or type(values) is not np.ndarray:
        return None
    if timestamps.ndim != 1 or values.ndim != 1 or not _is_real(values.dtype):
        return None
    if qualities is None:
        quality_array, _ = quality_column(None, len(values))
    elif type(qualities) is np.ndarray and qualities.ndim == 1 and qualities.dtype.kind in "iu":
        quality_array = qualities
    else:
        return None
    stamp_dtype = timestamps.dtype
    if stamp_dtype.kind == "M" and unit == "ms":
        stamps, native_unit = _datetime_counts(timestamps)
    elif _is_real(stamp_dtype):
        stamps, native_unit = timestamps, numeric_unit(unit)
    else:
        return None
    return (stamps, values, quality_array, None, None), native_unit


def columns(timestamps: Column, values: Column, qualities: Column | None, unit: str = "ms") -> tuple[Prepared, Unit]:
    """The native functions' leading arguments (timestamps, values, qualities, value mask, quality mask),
    and the native unit."""
    plain = _plain_columns(timestamps, values, qualities, unit)
    if plain is not None:
        return plain
    stamps, native_unit = timestamp_column(timestamps, unit)
    value_array, value_mask = value_column(values)
    quality_array, quality_mask = quality_column(qualities, len(value_array))
    return (stamps, value_array, quality_array, value_mask, quality_mask), native_unit


def float_values(values: npt.NDArray[Any], mask: npt.NDArray[np.bool_] | None) -> npt.NDArray[np.float64]:
    """The values as a float64 array, NA as NaN (a copy unless already float64 without NA)."""
    widened = values.astype(np.float64, copy=mask is not None)
    if mask is not None:
        widened[mask] = np.nan
    return widened


def index_array(indices: Buffer) -> npt.NDArray[np.int64]:
    """The int64 array over a native RowIndices buffer (no copy)."""
    # numpy's annotations name only the buffer types it knows.
    return np.frombuffer(cast(Any, indices), dtype=_INDEX_DTYPE)

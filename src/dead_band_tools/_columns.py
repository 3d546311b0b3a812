"""Caller columns turned into the buffers the native loop reads.

Timestamps become an int64 buffer plus a unit: None for int64 epoch
milliseconds, or (numerator, denominator), the milliseconds that one count
of a datetime64 column is worth.  The native loop converts each count
exactly and truncates toward zero, so datetime64 columns are read in place.
"""
from __future__ import annotations

from fractions import Fraction
from typing import TYPE_CHECKING, Any, Protocol, TypeAlias, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

if TYPE_CHECKING:
    # The buffer protocol's type; collections.abc has it from Python 3.12 on.
    from typing_extensions import Buffer


class ToNumpy(Protocol):
    def to_numpy(self) -> Any: ...


# A one-dimensional column: a numpy array, a pandas or polars Series, any
# object with to_numpy(), or any object exporting a one-dimensional buffer.
# Timestamps are int64 epoch milliseconds or datetime64 of any unit (also
# tz-aware), values float64, qualities int64.
Column: TypeAlias = "npt.NDArray[Any] | ToNumpy | Buffer"
# How the native loop reads timestamps: None for int64 epoch milliseconds, or
# (numerator, denominator), the milliseconds of one datetime64 count.
Unit: TypeAlias = tuple[int, int] | None

# Milliseconds in one count of each fixed-length datetime64 unit.
_UNIT_MILLISECONDS = {
    "W": Fraction(604_800_000),
    "D": Fraction(86_400_000),
    "h": Fraction(3_600_000),
    "m": Fraction(60_000),
    "s": Fraction(1000),
    "ms": Fraction(1),
    "us": Fraction(1, 10**3),
    "ns": Fraction(1, 10**6),
    "ps": Fraction(1, 10**9),
    "fs": Fraction(1, 10**12),
    "as": Fraction(1, 10**15),
}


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


def _datetime_counts(array: npt.NDArray[Any]) -> tuple[npt.NDArray[np.int64], Unit]:
    unit, count = np.datetime_data(array.dtype)
    if unit in ("Y", "M"):
        # Years and months differ in length: the calendar gives their days.
        array = array.astype("datetime64[D]")
        unit, count = "D", 1
    if unit not in _UNIT_MILLISECONDS:
        raise TypeError(f"timestamps of dtype {array.dtype} carry no time unit")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    milliseconds = _UNIT_MILLISECONDS[unit] * count
    return array.view(np.int64), (milliseconds.numerator, milliseconds.denominator)


def timestamp_column(column: Column) -> tuple[npt.NDArray[np.int64], Unit]:
    """(int64 array, unit) of a timestamp column."""
    array = as_array(column, "timestamps")
    if array.dtype == np.int64:
        return array, None
    if array.dtype.kind == "M":
        return _datetime_counts(array)
    raise TypeError(f"timestamps must be int64 epoch milliseconds or datetime64, got dtype {array.dtype}")


def typed_column(column: Column, name: str, dtype: type[np.generic]) -> npt.NDArray[Any]:
    array = as_array(column, name)
    if array.dtype != dtype:
        raise TypeError(f"{name} must have dtype {np.dtype(dtype)}, got {array.dtype}")
    return array


def columns(
    timestamps: Column, values: Column, qualities: Column
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64], Unit]:
    """(timestamps, values, qualities, unit) ready for the native functions."""
    stamps, unit = timestamp_column(timestamps)
    return (stamps, typed_column(values, "values", np.float64), typed_column(qualities, "qualities", np.int64),
            unit)


def index_array(indices: Buffer) -> npt.NDArray[np.int64]:
    """The int64 array over a native RowIndices buffer (no copy)."""
    # numpy's annotations name only the buffer types it knows.
    return np.frombuffer(cast(Any, indices), dtype=np.int64)

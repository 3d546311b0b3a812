"""Caller columns turned into the buffers the native loop reads.

Timestamps become an int64 buffer plus a unit: None for int64 epoch
milliseconds, or (numerator, denominator), the milliseconds that one count
of a datetime64 column is worth.  The native loop converts each count
exactly and truncates toward zero, so datetime64 columns are read in place.
"""
from fractions import Fraction

import numpy as np
import pandas as pd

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


def as_array(column, name):
    """`column` as a one-dimensional numpy array, without a copy where the source allows."""
    if isinstance(column, np.ndarray):
        array = column
    elif isinstance(getattr(column, "dtype", None), pd.DatetimeTZDtype):
        # A tz-aware column's to_numpy() gives Timestamp objects; its UTC
        # instants are a datetime64 array of the same unit.
        array = column.to_numpy(dtype=np.dtype(f"datetime64[{column.dtype.unit}]"))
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


def _datetime_counts(array):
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


def timestamp_column(column):
    """(int64 array, unit) of a timestamp column."""
    array = as_array(column, "timestamps")
    if array.dtype == np.int64:
        return array, None
    if array.dtype.kind == "M":
        return _datetime_counts(array)
    raise TypeError(f"timestamps must be int64 epoch milliseconds or datetime64, got dtype {array.dtype}")


def typed_column(column, name, dtype):
    array = as_array(column, name)
    if array.dtype != dtype:
        raise TypeError(f"{name} must have dtype {np.dtype(dtype)}, got {array.dtype}")
    return array


def columns(timestamps, values, qualities):
    """(timestamps, values, qualities, unit) ready for the native functions."""
    stamps, unit = timestamp_column(timestamps)
    return (stamps, typed_column(values, "values", np.float64), typed_column(qualities, "qualities", np.int64),
            unit)


def index_array(indices):
    """The int64 array over a native RowIndices buffer (no copy)."""
    return np.frombuffer(indices, dtype=np.int64)

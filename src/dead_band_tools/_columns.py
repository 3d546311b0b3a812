"""Caller columns turned into the buffers the native loop reads.

Nothing is converted here as a whole: the native readers widen each
element as they read it (values to float64, qualities and timestamps to
int64, in either byte order), so a column of any real number type is read
in place.  Nullable pandas columns pass their data and their NA mask.

Timestamps travel with a unit: None for epoch milliseconds, or
(numerator, denominator, nat[, offset]), the milliseconds that one count is
worth, whether the smallest int64 is NaT (datetime64), and how many
milliseconds before 1970 the counts start (spreadsheet serial dates count
days from 1899-12-30).  The native loop converts each count exactly and
truncates toward zero.

The rule only asks whether two qualities are equal, so qualities that are
not integers (text, categories, booleans, objects) travel as integer codes
that are equal exactly where the qualities are; see `QualityLabels` for the
codes that stay the same from chunk to chunk.
"""
from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools._durations import _UNIT_MILLISECONDS
from dead_band_tools.choices import TIMESTAMP_UNITS as TIMESTAMP_UNITS

if TYPE_CHECKING:
    # The buffer protocol's type; collections.abc has it from Python 3.12 on.
    from typing_extensions import Buffer


class ToNumpy(Protocol):
    def to_numpy(self) -> Any: ...


# A one-dimensional column: a numpy array, a pandas or polars Series, any
# object with to_numpy(), or any object exporting a one-dimensional buffer.
# Timestamps are integers or floats counting a unit since the epoch, or
# datetime64 of any unit (also tz-aware); values of any real number type;
# qualities of any integer type, booleans, text or categories.
Column: TypeAlias = "npt.NDArray[Any] | ToNumpy | Buffer"
# What one count of numeric timestamps is; "excel" is a spreadsheet's serial
# date: days (with a fraction) since 1899-12-30.
TimeUnit: TypeAlias = Literal["s", "ms", "us", "ns", "excel"]
# How the native loop reads timestamps: None for epoch milliseconds, or
# (numerator, denominator, nat[, offset]): the milliseconds of one count,
# whether the smallest int64 is NaT, and the milliseconds from the counts'
# epoch to 1970.
Unit: TypeAlias = tuple[int, int, bool] | tuple[int, int, bool, int] | None
# The native functions' leading arguments: timestamps, values, qualities,
# and the NA masks of the values and the qualities (None: no NA).
Prepared: TypeAlias = tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], "npt.NDArray[np.bool_] | None",
                            "npt.NDArray[np.bool_] | None"]

# Every unit that the Python API takes: the epoch counts that the command
# line offers (TIMESTAMP_UNITS), and spreadsheet serial dates.
API_TIMESTAMP_UNITS = (*TIMESTAMP_UNITS, "excel")
# A spreadsheet's serial date 0 is 1899-12-30, 25,569 days before 1970.
EXCEL_UNIT: Unit = (86_400_000, 1, False, 25_569 * 86_400_000)

# Made once: numpy turns a scalar type into a dtype anew on every call.
_INDEX_DTYPE = np.dtype(np.int64)

# pandas' nullable numbers and booleans: a data array and a bool mask, true at NA.
_MASKED_ARRAYS = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)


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
    if unit not in API_TIMESTAMP_UNITS:
        raise ValueError(f"unit must be one of {list(API_TIMESTAMP_UNITS)}, got {unit!r}")
    if unit == "ms":
        return None
    if unit == "excel":
        return EXCEL_UNIT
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
    counted = "serial dates (unit='excel')" if unit == "excel" else f"epoch {unit}"
    raise TypeError(f"timestamps must be integers or floats of {counted}, or datetime64, got dtype {array.dtype}")


def value_column(column: Column) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(array, NA mask or None) of a value column of any real number type."""
    array, mask = _masked_parts(column, "values")
    if not _is_real(array.dtype):
        raise TypeError(f"values must be real numbers (integers or floats), got dtype {array.dtype}")
    return array, mask


def _is_label_dtype(dtype: object) -> bool:
    """Whether qualities of `dtype` are labels (text, categories, objects) rather than numbers."""
    if isinstance(dtype, pd.CategoricalDtype):
        return True
    return isinstance(dtype, (np.dtype, pd.api.extensions.ExtensionDtype)) and dtype.kind in "OUS"


def is_label_quality(column: Column | None) -> bool:
    """Whether `column` holds qualities that are compared as labels: coded by equality, not read in place."""
    if column is None:
        return False
    dtype = getattr(column, "dtype", None)
    if isinstance(dtype, (np.dtype, pd.api.extensions.ExtensionDtype)):
        return _is_label_dtype(dtype)
    # A polars Series or another column type: its numpy form tells.
    return hasattr(column, "to_numpy") and as_array(column, "qualities").dtype.kind in "OUS"


def _integer_qualities(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Integer or boolean qualities as a view that the native loop reads: booleans as bytes, and unsigned 64-bit
    integers as int64 of the same bits, which are equal exactly where the qualities are (no copy)."""
    if array.dtype.kind == "b":
        return array.view(np.uint8)
    if array.dtype.kind == "u" and array.dtype.itemsize == 8:
        return array.view(np.dtype(np.int64).newbyteorder(cast(Any, array.dtype.byteorder)))
    return array


def _missing_codes(codes: npt.NDArray[Any]) -> npt.NDArray[np.bool_] | None:
    """The NA mask of label codes (-1 at a missing label), or None when no label is missing."""
    if not len(codes) or codes.min() >= 0:
        return None
    return codes < 0


def label_codes(column: Column) -> tuple[npt.NDArray[np.int64], list[Any]]:
    """(each row's code, -1 for a missing label; the distinct labels in order of their codes, as Python objects)
    of a quality column of any kind, by equality."""
    if not isinstance(column, (np.ndarray, pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        column = as_array(column, "qualities")
    codes, uniques = pd.factorize(cast(Any, column))
    return codes.astype(np.int64, copy=False), uniques.tolist()


def _labels(column: Column) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(codes, NA mask or None) of label qualities: a categorical's own codes, or codes by equality."""
    if isinstance(column, (pd.Series, pd.CategoricalIndex)) and isinstance(column.dtype, pd.CategoricalDtype):
        column = column.array
    if isinstance(column, pd.Categorical):
        # A category's code stands for it: equal codes, equal categories.
        codes: npt.NDArray[Any] = column.codes
    else:
        codes, _ = label_codes(column)
    return codes, _missing_codes(codes)


def quality_column(column: Column | None, rows: int) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """(array, NA mask or None) of a quality column; None stands for one constant quality.

    Integers of any type and booleans are read in place; text, categories
    and other objects become integer codes that are equal exactly where the
    qualities are (the rule compares qualities only for equality).  A
    missing quality (NA, None, NaN) is left to the NA mask, which the native
    loop refuses naming its row.
    """
    if column is None:
        # One quality for every row: a single element read with stride 0.
        return np.broadcast_to(np.zeros(1, dtype=np.int64), (rows,)), None
    row = _first_null(column)
    if row is not None:
        raise ValueError(f"qualities hold a null at row {row}")
    if is_label_quality(column):
        return _labels(column)
    array, mask = _masked_parts(column, "qualities")
    if array.dtype.kind not in "iub":
        raise TypeError(f"qualities must be integers, got dtype {array.dtype} (booleans, text and categoricals "
                        f"are taken too: qualities are only compared for equality)")
    return _integer_qualities(array), mask


class QualityLabels:
    """Codes of label qualities that stay the same from chunk to chunk, for the streaming objects.

    A label's code is its position in `labels`, in the order in which the
    labels first came; a chunk of any quality kind (integers too) is coded
    by equality against them.  `coded` leaves the labels as they are until
    `keep` takes the chunk's new ones, so a chunk that fails adds none.
    """

    def __init__(self, labels: list[Any] | None = None) -> None:
        self.labels: list[Any] = [] if labels is None else labels
        self._codes = {label: code for code, label in enumerate(self.labels)}

    def coded(self, column: Column) -> tuple[pd.arrays.IntegerArray, list[Any]]:
        """(the chunk's codes as a nullable int64 array, NA at a missing label; the labels new in it)."""
        row = _first_null(column)
        if row is not None:
            raise ValueError(f"qualities hold a null at row {row}")
        found, uniques = label_codes(column)
        added: list[Any] = []
        new: dict[Any, int] = {}
        # One entry more: a missing label's code, -1, reads the last one (under the NA mask).
        lookup = np.zeros(len(uniques) + 1, dtype=np.int64)
        for position, label in enumerate(uniques):
            code = self._codes.get(label)
            if code is None:
                code = new.get(label)
            if code is None:
                code = new[label] = len(self.labels) + len(added)
                added.append(label)
            lookup[position] = code
        return pd.arrays.IntegerArray(lookup[found], found < 0), added

    def keep(self, added: list[Any]) -> None:
        for label in added:
            self._codes[label] = len(self.labels)
            self.labels.append(label)

    def label(self, code: int) -> Any:
        return self.labels[code]


def streamed_qualities(labels: QualityLabels | None, qualities: Column | None, carried: bool,
                       owner: str) -> tuple[Column | None, QualityLabels | None, list[Any]]:
    """(the chunk's qualities as the native walk takes them, the labels of the series, the labels new in the
    chunk) for a streaming object whose series has `labels` so far (None: integers, or nothing yet) and a
    `carried` row.

    A series takes labels from its first chunk on: a carried integer quality
    has no label to be compared with.
    """
    if labels is None:
        if not is_label_quality(qualities):
            return qualities, None, []
        if carried:
            raise ValueError(f"this {owner} has compared integer qualities so far, which no text or categorical "
                             f"quality equals: push label qualities from the first chunk of a series on, map them "
                             f"to integers (e.g. df['Quality'].map({{'Good': 192, 'Bad': 0}})), or reset()")
        labels = QualityLabels()
    if qualities is None:
        raise ValueError(f"this {owner} has label qualities so far: push qualities with every chunk, or reset()")
    coded, added = labels.coded(qualities)
    return coded, labels, added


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
    elif type(qualities) is np.ndarray and qualities.ndim == 1 and qualities.dtype.kind in "iu" \
            and not (qualities.dtype.kind == "u" and qualities.dtype.itemsize == 8):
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

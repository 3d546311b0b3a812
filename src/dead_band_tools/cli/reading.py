"""Reading: CSV and Parquet in chunks, columns parsed to the arrays the compressor takes.

A CSV is read as records (see `csv_records`): the native scan finds each
record's bytes, pyarrow types the few fields a run needs.  When pyarrow
refuses a field (a value with spaces around it, a decimal written with an
underscore, a timestamp in a format of its own), the chunk is read again as
text and parsed by the rules below, which also name the row at fault.
"""
import argparse
import collections
import contextlib
import math
import queue
import re
import sys
import threading
import warnings
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
from pandas.tseries.api import guess_datetime_format

from dead_band_tools._columns import TimeUnit
from dead_band_tools._durations import _UNIT_MILLISECONDS
from dead_band_tools._frames import all_cores
from dead_band_tools._tag_codes import is_byte_strings
from dead_band_tools._zones import LocalClock, NonexistentTime
from dead_band_tools.cli.common import (
    INTEGER_TEXT,
    CliError,
    FloatArray,
    Int64Array,
    first_line,
    shown_list,
    shown_value,
)
from dead_band_tools.cli.csv_records import CsvRecords, Dialect, NativeGate, RecordBlock
from dead_band_tools.cli.inputs import Input
from dead_band_tools.cli.stopping import StopsDeferred, raise_if_stopped, result_of

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

T = TypeVar("T")

UNIT_NAMES = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds"}

# A number with a fraction or an exponent, as epoch timestamps of a given unit may be.
NUMBER_TEXT = re.compile(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*")

# pandas' default missing-value words: an empty CSV field or one of these
# is a missing value, as pandas.read_csv reads it.
MISSING_WORDS = frozenset({
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null",
})


@dataclass(frozen=True)
class ColumnNames:
    timestamp: str
    value: str
    # None: the file has no quality column, every row has one constant quality.
    quality: str | None
    tag: str | None

    def required(self) -> list[str]:
        return [name for name in (self.timestamp, self.value, self.quality, self.tag) if name is not None]

    def options(self) -> dict[str, str]:
        """The option that names each used column."""
        named = {self.timestamp: "--timestamp-column", self.value: "--value-column"}
        if self.quality is not None:
            named.setdefault(self.quality, "--quality-column")
        if self.tag is not None:
            named.setdefault(self.tag, "--by")
        return named


def column_names(args: argparse.Namespace) -> ColumnNames:
    """The used columns as the command line names them."""
    quality = None if args.no_quality else args.quality_column
    return ColumnNames(args.timestamp_column, args.value_column, quality, args.by)


@dataclass
class Chunk:
    """`rows` rows of the file, every column parsed; `raw` holds them as read
    (a RecordBlock of a CSV, a RecordBatch of a Parquet file); `tags` is a
    pyarrow array; `qualities` is None when the file has no quality column."""

    raw: Any
    rows: int
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array | None
    tags: Any
    # What one count of numeric timestamps is ("ms" for datetime64 ones).
    unit: TimeUnit = "ms"


def measured_times(chunk: Chunk) -> npt.NDArray[Any]:
    """The chunk's timestamps for measures of time between rows: epoch counts
    with a fraction as datetime64[ns] (to the nanosecond, truncated), others
    as they are.  The selection itself reads the counts exactly."""
    stamps = chunk.timestamps
    if stamps.dtype.kind != "f":
        return stamps
    nanoseconds = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}[chunk.unit]
    return np.asarray(np.trunc(stamps * nanoseconds).astype(np.int64).view("datetime64[ns]"))


class LocalTimes:
    """Naive timestamps read as local times of a zone, chunk after chunk in
    file order, and turned into naive UTC (see `dead_band_tools._zones`)."""

    def __init__(self, source: str, column: str, zone: str) -> None:
        self.source = source
        self.column = column
        self.clock = LocalClock(zone)

    def to_utc(self, stamps: npt.NDArray[Any], start: int) -> npt.NDArray[Any]:
        if stamps.dtype.kind != "M":
            raise CliError(f"{self.source}: column {self.column!r} holds epoch numbers, which are UTC instants: "
                           "--timezone reads naive local times")
        try:
            utc = self.clock.to_utc(pd.DatetimeIndex(stamps))
        except NonexistentTime as error:
            raise CliError(f"{self.source}: timestamp {error.wall} in column {self.column!r} at row "
                           f"{start + error.position + 1} does not exist in {self.clock.tz}: a change to daylight "
                           "saving time skips it") from None
        return np.asarray(utc.tz_convert(None).to_numpy())


@dataclass
class ValueChunk:
    """`rows` rows of the file with only their values (and tags) parsed."""

    rows: int
    values: FloatArray
    tags: Any


def missing(text: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where an object array holds None, NaN or one of pandas' missing-value words."""
    column = pd.Series(text, dtype=object)
    return np.asarray(column.isna().to_numpy() | column.isin(MISSING_WORDS).to_numpy(), dtype=bool)


def _text_series(array: Any) -> pd.Series:
    return pd.Series(array.to_numpy(zero_copy_only=False), dtype=object)


@dataclass(frozen=True)
class TimestampOptions:
    """How numbers in the timestamp column count: `unit` None is epoch
    milliseconds, as a default that was not chosen (floats are then refused,
    and times that all fall in January 1970 are told of)."""

    unit: TimeUnit | None = None
    # Naive timestamps are local times of this zone (None: UTC).
    timezone: str | None = None

    @property
    def count(self) -> TimeUnit:
        return "ms" if self.unit is None else self.unit


def parse_timezone(text: str) -> str:
    """A zone name for argparse, checked as the conversion will read it."""
    try:
        LocalClock(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)} is not a time zone: give a name such as Europe/Berlin or "
            "America/New_York") from None
    return text


def timestamp_options(args: argparse.Namespace) -> TimestampOptions:
    return TimestampOptions(args.timestamp_unit, args.timezone)


class TimestampParser:
    """Turns a timestamp column into datetime64 (UTC) or epoch counts of the
    unit the options give (int64, or float64 when a unit is given).

    The first timestamp of the stream fixes how text is read (integers as
    epoch counts, numbers with a fraction as such when a unit is given, else
    ISO 8601, else the format the first one shows), so that every chunk is
    read the same way.
    """

    def __init__(self, source: str, column: str, options: TimestampOptions = TimestampOptions()) -> None:
        self.source = source
        self.column = column
        self.options = options
        self.text_format: str | None = None

    @property
    def iso_types(self) -> list[Any]:
        """The pyarrow types ISO 8601 text is cast to, best first: with a
        zone given, naive times only (a time with an offset goes to the rules,
        which refuse it)."""
        naive = pa.timestamp("ns")
        return [naive] if self.options.timezone is not None else [pa.timestamp("ns", tz="UTC"), naive]

    @property
    def epoch_words(self) -> str:
        return f"epoch {UNIT_NAMES[self.options.count]}"

    def _fail(self, what: str, value: object, row: int) -> CliError:
        return CliError(f"{self.source}: {what} {shown_value(value)} in column {self.column!r} at row {row}")

    def parse(self, series: pd.Series, start: int) -> npt.NDArray[Any]:
        if pd.api.types.is_datetime64_any_dtype(series.dtype):
            absent = series.isna().to_numpy()
            if absent.any():
                raise self._fail("missing timestamp", "", start + int(np.argmax(absent)) + 1)
            if getattr(series.dtype, "tz", None) is not None:
                series = series.dt.tz_convert(None)
            return np.asarray(series.to_numpy())
        if pd.api.types.is_integer_dtype(series.dtype) and not isinstance(series.dtype, pd.CategoricalDtype):
            if series.isna().any():
                raise self._fail("missing timestamp", "", start + int(np.argmax(series.isna().to_numpy())) + 1)
            if pd.api.types.is_unsigned_integer_dtype(series.dtype):
                self._check_unsigned(series, start)
            return self.epoch_counts(np.asarray(series.to_numpy(dtype=np.int64)), start)
        if pd.api.types.is_float_dtype(series.dtype) and self.options.unit is not None:
            return self.checked_floats(series.to_numpy(dtype=np.float64, na_value=np.nan), start)
        if pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype):
            raise CliError(f"{self.source}: column {self.column!r} holds {series.dtype} numbers: timestamps must be "
                           "datetimes or integer epoch milliseconds (or give --timestamp-unit for numbers of "
                           "another unit or with fractions)")
        return self._parse_text(series, start)

    def epoch_counts(self, counts: Int64Array, start: int) -> npt.NDArray[Any]:
        """Integer epoch counts: milliseconds as they are, other units as
        datetime64 of that unit (the same integers, read exactly)."""
        self._refuse_zone_for_epochs()
        unit = self.options.count
        if unit == "ms":
            return counts
        # The smallest int64 is NaT as a datetime64.
        lowest = counts == np.iinfo(np.int64).min
        if lowest.any():
            position = int(np.argmax(lowest))
            raise self._fail("out-of-range timestamp", counts[position], start + position + 1)
        self._check_milliseconds_fit(_beyond_milliseconds(counts, _UNIT_MILLISECONDS[unit]), counts, start)
        return counts.view(f"datetime64[{unit}]")

    def _check_milliseconds_fit(self, beyond: npt.NDArray[np.bool_], stamps: npt.NDArray[Any], start: int) -> None:
        """Refuses the first of the timestamps `beyond` the int64 milliseconds that the selection reads."""
        if beyond.any():
            position = int(np.argmax(beyond))
            raise self._fail(f"out-of-range timestamp (as {self.epoch_words}, beyond the int64 milliseconds "
                             "since 1970)", stamps[position], start + position + 1)

    def _refuse_zone_for_epochs(self) -> None:
        if self.options.timezone is not None:
            raise CliError(f"{self.source}: column {self.column!r} holds epoch numbers, which are UTC instants: "
                           "--timezone reads naive local times")

    def checked_floats(self, floats: FloatArray, start: int) -> FloatArray:
        self._refuse_zone_for_epochs()
        finite = np.isfinite(floats)
        if not finite.all():
            position = int(np.argmin(finite))
            what = "missing timestamp" if np.isnan(floats[position]) else "out-of-range timestamp"
            raise self._fail(what, "" if np.isnan(floats[position]) else floats[position], start + position + 1)
        self._check_milliseconds_fit(_floats_beyond_milliseconds(floats, _UNIT_MILLISECONDS[self.options.count]),
                                     floats, start)
        return floats

    def _check_unsigned(self, series: pd.Series, start: int) -> None:
        # Epoch milliseconds are int64: larger unsigned ones would wrap around.
        beyond = series.to_numpy(dtype=np.uint64) > np.uint64(INT64_MAX)
        if beyond.any():
            position = int(np.argmax(beyond))
            raise self._fail("out-of-range timestamp", series.iloc[position], start + position + 1)

    def parse_text_array(self, array: Any, start: int) -> npt.NDArray[Any]:
        """A pyarrow string array of timestamps: converted by pyarrow when it
        reads them exactly as the rules do, else by the rules themselves."""
        if len(array) and self.text_format is None:
            self.text_format = self._choose_format(array[0].as_py(), start)
        converted = self._arrow_conversion(array, start)
        if converted is not None:
            return converted
        return self._parse_text(_text_series(array), start)

    def _arrow_conversion(self, array: Any, start: int) -> npt.NDArray[Any] | None:
        try:
            if self.text_format == "epoch":
                return self.epoch_counts(np.asarray(pc.cast(array, pa.int64()).to_numpy(zero_copy_only=False)),
                                         start)
            if self.text_format == "epoch-fraction":
                return self.checked_floats(np.asarray(pc.cast(array, pa.float64()).to_numpy(
                    zero_copy_only=False), dtype=np.float64), start)
            if self.text_format == "ISO8601":
                # Offsets (Z, +01:00) give the instant; times without one are UTC.
                for kind in self.iso_types:
                    with contextlib.suppress(pa.ArrowInvalid):
                        return np.asarray(pc.cast(array, kind).cast(pa.timestamp("ns")).to_numpy(
                            zero_copy_only=False))
        except pa.ArrowInvalid:
            pass
        return None

    def _parse_text(self, series: pd.Series, start: int) -> npt.NDArray[Any]:
        text = series.to_numpy(dtype=object)
        absent = missing(text)
        if absent.any():
            position = int(np.argmax(absent))
            shown = text[position] if isinstance(text[position], str) else ""
            raise self._fail("missing timestamp", shown, start + position + 1)
        textual = np.fromiter((isinstance(item, str) for item in text), dtype=bool, count=len(text))
        if not textual.all():
            position = int(np.argmin(textual))
            raise self._fail("cannot parse timestamp", text[position], start + position + 1)
        if len(text) == 0:
            return np.empty(0, dtype=np.int64)
        if self.text_format is None:
            self.text_format = self._choose_format(text[0], start)
        if self.text_format == "epoch":
            try:
                counts = text.astype(np.int64)
            except (ValueError, OverflowError):
                bad = next(i for i, item in enumerate(text) if not self._is_int64(item))
                raise self._fail(f"cannot parse timestamp (the first ones are integer {self.epoch_words})",
                                 text[bad], start + bad + 1) from None
            return self.epoch_counts(counts, start)
        if self.text_format == "epoch-fraction":
            return self._parse_fractions(text, start)
        strings = pd.Series(text, dtype=object)
        try:
            parsed = pd.to_datetime(strings, format=self.text_format, utc=True)
        except (ValueError, TypeError, OverflowError) as exc:
            coerced = pd.to_datetime(strings, format=self.text_format, utc=True, errors="coerce")
            unparsed = coerced.isna().to_numpy()
            if unparsed.any():
                bad = int(np.argmax(unparsed))
                raise self._fail("cannot parse timestamp", text[bad], start + bad + 1) from None
            if self.options.timezone is not None:
                self._refuse_offsets(text, start)
            raise CliError(f"{self.source}: cannot parse the timestamps in column {self.column!r}: "
                           f"{first_line(exc)}") from None
        if self.options.timezone is not None:
            self._refuse_offsets(text, start)
        return np.asarray(parsed.dt.tz_convert(None).to_numpy())

    def _refuse_offsets(self, text: npt.NDArray[Any], start: int) -> None:
        """With a zone given, timestamps are naive local times: one with an
        offset is an instant already, and is refused."""
        try:
            # pandas 2.2 warns of mixed offsets, where pandas 3 raises: either
            # way the rows are looked at one by one below.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FutureWarning)
                local = pd.to_datetime(pd.Series(text, dtype=object), format=self.text_format)
            if not isinstance(local.dtype, pd.DatetimeTZDtype) and local.dtype.kind == "M":
                return
        except (ValueError, TypeError, OverflowError):
            pass
        for position, item in enumerate(text):
            with contextlib.suppress(ValueError, TypeError, OverflowError):
                if pd.to_datetime(item, format=self.text_format).tzinfo is not None:
                    raise self._fail(f"timestamp with an offset (--timezone {self.options.timezone} reads naive "
                                     "local times)", item, start + position + 1)

    def _parse_fractions(self, text: npt.NDArray[Any], start: int) -> FloatArray:
        for position, item in enumerate(text):
            if not NUMBER_TEXT.fullmatch(item):
                raise self._fail(f"cannot parse timestamp (the first ones are {self.epoch_words})", item,
                                 start + position + 1)
        return self.checked_floats(text.astype(np.float64), start)

    @staticmethod
    def _is_int64(item: str) -> bool:
        try:
            np.int64(int(item))
        except (ValueError, OverflowError):
            return False
        return True

    def _choose_format(self, first: str, start: int) -> str:
        if INTEGER_TEXT.fullmatch(first):
            return "epoch"
        if NUMBER_TEXT.fullmatch(first):
            if self.options.unit is None:
                raise self._fail("cannot parse timestamp (epoch numbers with a fraction need --timestamp-unit)",
                                 first, start + 1)
            return "epoch-fraction"
        try:
            pd.to_datetime([first], format="ISO8601", utc=True)
            return "ISO8601"
        except (ValueError, TypeError, OverflowError):
            pass
        guessed: str | None = guess_datetime_format(first.strip())
        if guessed is None:
            raise self._fail("cannot parse timestamp", first, start + 1)
        return guessed


def _beyond_milliseconds(counts: Int64Array, per_count: Fraction) -> npt.NDArray[np.bool_]:
    """Where integer counts worth `per_count` milliseconds each have no int64
    count of milliseconds (truncated toward zero, as the selection reads them)."""
    if per_count.denominator != 1:
        # A count of a finer unit has fewer milliseconds than itself.
        return np.zeros(len(counts), dtype=bool)
    factor = per_count.numerator
    return np.asarray((counts > INT64_MAX // factor) | (counts < -(-INT64_MIN // factor)))


def _floats_beyond_milliseconds(floats: FloatArray, per_count: Fraction) -> npt.NDArray[np.bool_]:
    """Where finite float counts worth `per_count` milliseconds each have no
    int64 count of milliseconds (truncated toward zero).  Those far inside
    the range are told apart in floating point, the few near its ends exactly."""
    near = np.abs(floats) * float(per_count) >= 2.0**62
    beyond = np.zeros(len(floats), dtype=bool)
    for position in np.flatnonzero(near):
        milliseconds = int(Fraction(float(floats[position])) * per_count)
        beyond[position] = not INT64_MIN <= milliseconds <= INT64_MAX
    return beyond


def parse_values(series: pd.Series, source: str, column: str, start: int) -> FloatArray:
    if pd.api.types.is_bool_dtype(series.dtype):
        raise CliError(f"{source}: column {column!r} holds booleans, not numbers")
    if pd.api.types.is_numeric_dtype(series.dtype):
        return np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    text = series.to_numpy(dtype=object).copy()
    text[missing(text)] = math.nan
    try:
        return np.asarray(text.astype(np.float64))
    except (ValueError, TypeError):
        for position, item in enumerate(text):
            try:
                float(item)
            except (ValueError, TypeError):
                raise CliError(f"{source}: non-numeric value {shown_value(item)} in column {column!r} "
                               f"at row {start + position + 1}") from None
        raise


def parse_qualities(series: pd.Series, source: str, column: str, start: int) -> Int64Array:
    def fail(what: str, position: int, item: object) -> CliError:
        return CliError(f"{source}: {what} {shown_value(item)} in column {column!r} at row {start + position + 1}: "
                        "qualities must be integers")

    absent = series.isna().to_numpy()
    if absent.any():
        raise fail("missing quality", int(np.argmax(absent)), "")
    if pd.api.types.is_bool_dtype(series.dtype):
        raise CliError(f"{source}: column {column!r} holds booleans: qualities must be integers")
    if pd.api.types.is_integer_dtype(series.dtype):
        as_int = series.to_numpy(dtype=np.int64)
        if pd.api.types.is_unsigned_integer_dtype(series.dtype) and (as_int < 0).any():
            position = int(np.argmax(as_int < 0))
            raise fail("out-of-range quality", position, series.iloc[position])
        return np.asarray(as_int)
    if pd.api.types.is_float_dtype(series.dtype):
        floats = series.to_numpy(dtype=np.float64)
        whole = np.isfinite(floats) & (floats == np.round(floats)) & (np.abs(floats) < 2.0**63)
        if not whole.all():
            position = int(np.argmin(whole))
            raise fail("non-integer quality", position, floats[position])
        return np.asarray(floats.astype(np.int64))
    text = series.to_numpy(dtype=object)
    blank = missing(text)
    if blank.any():
        raise fail("missing quality", int(np.argmax(blank)), text[int(np.argmax(blank))])
    try:
        return np.asarray(text.astype(np.int64))
    except (ValueError, TypeError, OverflowError):
        for position, item in enumerate(text):
            try:
                np.int64(int(item))
            except (ValueError, TypeError, OverflowError):
                raise fail("non-integer quality", position, item) from None
        raise


def arrow_tags(array: Any, source: str, column: str, start: int) -> Any:
    """The tag column as a pyarrow array without nulls (views decoded, and
    dictionaries but those of byte strings without nulls, which the tag
    coder reads as they are)."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if pa.types.is_dictionary(array.type) and (array.dictionary.null_count or not is_byte_strings(array.type)):
        array = array.dictionary_decode()
    if pa.types.is_string_view(array.type):
        array = array.cast(pa.string())
    elif pa.types.is_binary_view(array.type):
        array = array.cast(pa.binary())
    if array.null_count:
        position = int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))
        raise CliError(f"{source}: missing tag in column {column!r} at row {start + position + 1}")
    return array


def arrow_to_series(array: Any) -> pd.Series:
    kind = array.type
    if pa.types.is_dictionary(kind):
        array = array.dictionary_decode()
        kind = array.type
    if pa.types.is_string_view(kind):
        array = array.cast(pa.string())
        kind = array.type
    if pa.types.is_timestamp(kind) or pa.types.is_date(kind):
        if pa.types.is_date(kind):
            array = array.cast(pa.timestamp("ms"))
        # UTC instants, whatever zone the column names.
        return pd.Series(array.cast(pa.timestamp(array.type.unit)).to_numpy(zero_copy_only=False))
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pd.Series(array.to_numpy(zero_copy_only=False), dtype=object)
    return pd.Series(array.to_pandas())


def typed_timestamps(array: Any) -> npt.NDArray[Any] | None:
    """A Parquet column of timestamps without nulls as datetime64 of its
    unit, its own memory viewed (UTC instants, whatever zone the column
    names); None for anything that the rules must read (other types, nulls,
    the count that pandas reads as NaT)."""
    kind = array.type
    if not pa.types.is_timestamp(kind) or array.null_count:
        return None
    stamps = np.asarray(array.view(pa.timestamp(kind.unit)).to_numpy(zero_copy_only=False))
    if len(stamps) and stamps.view(np.int64).min() == INT64_MIN:
        return None
    return stamps


def parquet_values(array: Any, source: str, column: str, start: int) -> FloatArray:
    """Floating-point values as float64, nulls as NaN (float64 ones without
    nulls viewed, not copied); other types by the rules."""
    if pa.types.is_float64(array.type) or pa.types.is_float32(array.type):
        return np.asarray(array.to_numpy(zero_copy_only=False), dtype=np.float64)
    return parse_values(arrow_to_series(array), source, column, start)


def parquet_qualities(array: Any, source: str, column: str, start: int) -> Int64Array:
    """Signed integer qualities without nulls as int64 (int64 ones viewed);
    others (nulls included, reported by row) by the rules."""
    if pa.types.is_signed_integer(array.type) and not array.null_count:
        return np.asarray(array.to_numpy(zero_copy_only=False), dtype=np.int64)
    return parse_qualities(arrow_to_series(array), source, column, start)


def open_parquet(file: Any, **options: Any) -> Any:
    """A pyarrow ParquetFile of `file`, as every reader of an input opens it.

    Without pre-buffering: pre-buffered column chunks stay in memory as the
    batches go by, so memory would grow with the file.  INT96 timestamps
    (an old Spark and Impala habit) are read in microseconds, which hold
    any year, not nanoseconds.  The pages that carry a checksum are checked
    against it as they are read: a damaged page then fails the read rather
    than giving other values (pages without one are read as they are).
    """
    return pq.ParquetFile(file, pre_buffer=False, coerce_int96_timestamp_unit="us",
                          page_checksum_verification=True, **options)


@dataclass(frozen=True)
class CsvOptions:
    dialect: Dialect = Dialect()
    max_line_bytes: int = 16 * 1024 * 1024


class Source:
    """A CSV or Parquet input read in chunks of at most `chunk_size` rows.

    With `passes` 2, the input is read twice (a first pass measures spans):
    an input that can be read only once is copied to a temporary file first,
    as it is for Parquet, whose reader needs the footer at the end.  Use as a
    context manager: it holds the open input.
    """

    def __init__(self, source: Input, names: ColumnNames, chunk_size: int, *, passes: int = 1,
                 csv_options: CsvOptions = CsvOptions(), timestamps: TimestampOptions = TimestampOptions()) -> None:
        self.input = source
        self.names = names
        self.timestamp_options = timestamps
        self._unit_checked = False
        self.chunk_size = chunk_size
        self.kind = source.format.kind
        self.csv_options = csv_options
        self.done_rows = 0
        self._exits = contextlib.ExitStack()
        self._parquet: Any = None
        self._records: CsvRecords | None = None
        self._raw: Any = None
        try:
            if self.kind == "parquet" or passes > 1:
                source.spool()
            self.columns = self._read_header()
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Source":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._exits.close()
        self.input.close()

    @property
    def path(self) -> str:
        return self.input.label

    # -- the file as a whole

    def _read_header(self) -> list[str]:
        if self.kind == "csv":
            self._records = self._open_records()
            return self._records.read_header()
        try:
            self._parquet = open_parquet(self.input.seekable_file())
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: not a readable Parquet file: {first_line(exc)}") from None
        return list(self._parquet.schema_arrow.names)

    def _open_records(self) -> CsvRecords:
        self._exits.close()
        stream = self._exits.enter_context(self.input.open())
        self._raw = stream
        options = self.csv_options
        records = CsvRecords(stream, self.path, options.dialect, options.max_line_bytes)
        # Before the stream closes: its blocks may still be read ahead.
        self._exits.callback(records.close)
        return records

    @property
    def parquet_file(self) -> Any:
        """The open pyarrow ParquetFile of a Parquet source (None for a CSV)."""
        return self._parquet

    @property
    def csv_header(self) -> bytes:
        assert self._records is not None
        return self._records.header_bytes

    def check_columns(self) -> None:
        wanted = self.names.required()
        absent = [name for name in wanted if name not in self.columns]
        if absent:
            raise CliError(f"{self.path}: {self._missing_columns(absent)}")
        for name in dict.fromkeys(wanted):
            count = self.columns.count(name)
            if count > 1:
                raise CliError(f"{self.path}: {name!r} is the name of {count} columns: which one to use is "
                               "ambiguous; rename them, or name another column")

    def _missing_columns(self, absent: list[str]) -> str:
        plural = "s" if len(absent) > 1 else ""
        options = self.names.options()
        hints = list(dict.fromkeys(options[name] for name in absent))
        named = hints[0] if len(hints) == 1 else f"{', '.join(hints[:-1])} or {hints[-1]}"
        told = (f"missing column{plural} {shown_list(absent)} (columns found: {shown_list(self.columns) or 'none'}); "
                f"name {'it' if len(absent) == 1 else 'them'} with {named}")
        if self.names.quality in absent:
            told += ", or give --no-quality when the file has no quality column"
        return told

    def position(self, name: str) -> int:
        return self.columns.index(name)

    def progress_total(self) -> int | None:
        """The size of the whole input in the units of `progress_done`: bytes
        of a CSV as stored, rows of a Parquet file; None when unknown."""
        if self.kind == "csv":
            return self.input.size()
        return int(self._parquet.metadata.num_rows)

    def progress_done(self) -> int:
        if self.kind == "parquet":
            return self.done_rows
        read = self._records.bytes_read() if self._records is not None else None
        return self.input.bytes_read() if read is None else read

    # -- chunks

    def chunks(self) -> Iterator[Chunk]:
        """The file's chunks, every column parsed."""
        zone = self.timestamp_options.timezone
        local = None if zone is None else LocalTimes(self.path, self.names.timestamp, zone)
        start = 0
        for chunk in self._csv_chunks() if self.kind == "csv" else self._parquet_chunks():
            chunk.unit = self.timestamp_options.count if chunk.timestamps.dtype.kind != "M" else "ms"
            self._check_unit(chunk)
            if local is not None:
                chunk.timestamps = local.to_utc(chunk.timestamps, start)
            start += chunk.rows
            yield chunk

    # Epoch seconds of any date from 1970 to 2054, read as milliseconds,
    # fall in January 1970.
    JANUARY_1970_MS = 31 * 86_400_000

    def _check_unit(self, chunk: Chunk) -> None:
        """Warn, once, when the first timestamps are integers that, read as
        the milliseconds nobody chose, all fall in January 1970."""
        if self._unit_checked or chunk.rows == 0:
            return
        self._unit_checked = True
        stamps = chunk.timestamps
        if self.timestamp_options.unit is not None or stamps.dtype.kind not in "iu":
            return
        if stamps.min() >= 0 and stamps.max() < self.JANUARY_1970_MS:
            print(f"dead-band: warning: {self.path}: the timestamps in column {self.names.timestamp!r}, read as "
                  "epoch milliseconds, all fall in January 1970: if they count seconds, give --timestamp-unit s "
                  "(--timestamp-unit ms keeps milliseconds without this warning)", file=sys.stderr)

    def _parquet_chunks(self) -> Iterator[Chunk]:
        names = self.names
        source = self.path
        kind = self._parquet.schema_arrow.field(names.timestamp).type
        if self.timestamp_options.timezone is not None and pa.types.is_timestamp(kind) and kind.tz is not None:
            raise CliError(f"{source}: column {names.timestamp!r} holds instants of zone {kind.tz}: --timezone "
                           "reads naive local times")
        timestamps = TimestampParser(source, names.timestamp, self.timestamp_options)

        def chunk(batch: Any, column: Callable[[str], Any], start: int) -> Chunk:
            stamps = column(names.timestamp)
            typed = typed_timestamps(stamps)
            return Chunk(
                raw=batch,
                rows=batch.num_rows,
                timestamps=typed if typed is not None else timestamps.parse(arrow_to_series(stamps), start),
                values=parquet_values(column(names.value), source, names.value, start),
                qualities=None if names.quality is None else parquet_qualities(column(names.quality), source,
                                                                               names.quality, start),
                tags=self._parquet_tags(batch, start),
            )

        yield from self._parquet_read(None, chunk)

    def value_chunks(self) -> Iterator[ValueChunk]:
        """The file's chunks with only the values (and tags) read and parsed, for a pass that measures spans."""
        names = self.names
        if self.kind == "csv":
            for chunk in self._csv_chunks(values_only=True):
                yield ValueChunk(chunk.rows, chunk.values, chunk.tags)
            return

        def values_of(batch: Any, column: Callable[[str], Any], start: int) -> ValueChunk:
            return ValueChunk(rows=batch.num_rows, values=parquet_values(column(names.value), self.path, names.value,
                                                                         start),
                              tags=self._parquet_tags(batch, start))

        yield from self._parquet_read([names.value] + ([names.tag] if names.tag else []), values_of)

    def _parquet_tags(self, batch: Any, start: int) -> Any:
        tag = self.names.tag
        if tag is None:
            return None
        return arrow_tags(batch.column(batch.schema.get_field_index(tag)), self.path, tag, start)

    def _parquet_read(self, columns: list[str] | None, convert: Callable[[Any, Callable[[str], Any], int], T]) \
            -> Iterator[T]:
        """`convert(batch, column, first row)` of every batch, in file order,
        `column(name)` giving the batch's column of that name.  A failure of
        pyarrow's, reading or converting, names the file."""
        start = 0
        self.done_rows = 0
        try:
            for batch in self._parquet_batches(columns):
                def column(name: str, batch: Any = batch) -> Any:
                    return batch.column(batch.schema.get_field_index(name))
                converted = convert(batch, column, start)
                self.done_rows = start + batch.num_rows
                yield converted
                start = self.done_rows
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: cannot read the Parquet file: {first_line(exc)}") from None

    # Row groups read ahead on worker threads when every one is at most this
    # large, uncompressed: memory then follows the row groups' size, not
    # the file's.  Larger row groups are read batch by batch.
    AHEAD_GROUP_BYTES = 64 * 1024 * 1024

    def _parquet_batches(self, columns: list[str] | None) -> Iterator[Any]:
        """The file's record batches of at most `chunk_size` rows, in file order."""
        metadata = self._parquet.metadata
        workers = min(_RowGroupsAhead.TAGGED_WORKERS if self.names.tag else _RowGroupsAhead.WORKERS, all_cores())
        groups = metadata.num_row_groups
        # Only a regular file can be opened by each worker on its own.
        dictionary = self._tag_dictionary()
        if self.input.regular and workers > 1 and groups > 1 \
                and all(metadata.row_group(i).total_byte_size <= self.AHEAD_GROUP_BYTES for i in range(groups)):
            with _RowGroupsAhead(self.input.path, metadata, columns, workers, dictionary) as ahead:
                for table in ahead:
                    yield from table.to_batches(max_chunksize=self.chunk_size)
            return
        reader = self._parquet
        if dictionary:
            reader = open_parquet(self.input.seekable_file(), metadata=metadata, read_dictionary=dictionary)
        yield from reader.iter_batches(batch_size=self.chunk_size, columns=columns, use_pandas_metadata=False)

    def _tag_dictionary(self) -> list[str]:
        """The tag column, to be read as a dictionary where the file stores
        its text dictionary-encoded and the dictionary is small beside the
        rows (at most half the column's stored bytes, as for a few thousand
        tags): decoding only the indices and the dictionary, and coding each
        entry once, is then cheaper than making and hashing a string a row
        (100 tags: a Parquet compress by tag two thirds of the time).  Where
        most of a row group's tags are distinct, the dictionary's own
        building costs more than it saves.  Other columns, and other tags,
        are read as they are."""
        tag = self.names.tag
        if tag is None:
            return []
        kind = self._parquet.schema_arrow.field(tag).type
        if not (pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_binary(kind)
                or pa.types.is_large_binary(kind)):
            return []
        metadata = self._parquet.metadata
        position = self._parquet.schema_arrow.get_field_index(tag)
        dictionary = stored = 0
        for group in range(min(metadata.num_row_groups, 8)):
            column = metadata.row_group(group).column(position)
            if not column.has_dictionary_page or column.dictionary_page_offset is None:
                return []
            dictionary += column.data_page_offset - column.dictionary_page_offset
            stored += column.total_compressed_size
        return [tag] if stored and 2 * dictionary <= stored else []

    # -- CSV

    def _csv_chunks(self, *, values_only: bool = False) -> Iterator[Chunk]:
        records = self._records
        if records is None or records.row or records.gate.closed:
            # A later pass: the input again from its start.
            records = self._records = self._open_records()
            if records.read_header() != self.columns:
                raise CliError(f"{self.path}: the header changed while the file was read")
        reader = _CsvColumns(self, records, values_only)
        self.done_rows = 0
        # A thread reads, scans and parses (pyarrow on its own threads,
        # without the interpreter lock) the blocks ahead of the one that is
        # compressed and written here.
        with _ReadAhead(records.blocks(), reader.typed, records.gate) as ahead:
            for block, table in ahead:
                yield from self._csv_chunks_of(reader, block, table)

    def _csv_chunks_of(self, reader: "_CsvColumns", block: RecordBlock, table: Any) -> Iterator[Chunk]:
        """The block's rows in chunks of at most `chunk_size`."""
        whole = reader.chunk(block, table)
        for begin in range(0, block.rows, self.chunk_size):
            end = min(begin + self.chunk_size, block.rows)
            chunk = whole if (begin, end) == (0, block.rows) else Chunk(
                raw=block.slice(begin, end), rows=end - begin, timestamps=whole.timestamps[begin:end], unit=whole.unit,
                values=whole.values[begin:end],
                qualities=None if whole.qualities is None else whole.qualities[begin:end],
                tags=None if whole.tags is None else whole.tags.slice(begin, end - begin))
            self.done_rows = block.first_row + end
            yield chunk


class _ReadAhead:
    """(block, parsed) pairs, at most DEPTH ahead: a daemon thread reads and
    scans the blocks and hands each to a parsing thread, so that reading,
    parsing and the caller's work on the block before go on at once.

    An error of either thread is raised here, in order; leaving the block
    early tells the reading thread to stop.  A daemon thread, as it may be
    blocked in a read of a pipe when the run ends.
    """

    # Blocks handed over and waiting; the reading thread holds one more
    # until there is room, so that both parsers always have a block.
    DEPTH = 2
    # Blocks parsed at once.
    PARSERS = 2

    def __init__(self, blocks: Iterator[RecordBlock], parse: Any, gate: NativeGate) -> None:
        self.blocks = blocks
        self.parse = parse
        self.gate = gate
        self.queue: queue.Queue[tuple[str, Any]] = queue.Queue(self.DEPTH)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="dead-band-read-ahead", daemon=True)
        self.parser = ThreadPoolExecutor(self.PARSERS, thread_name_prefix="dead-band-parse")

    def __enter__(self) -> "_ReadAhead":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        # The reading thread may go on (blocked in a read of a pipe, say),
        # but no longer in a scan.
        self.gate.close()
        with contextlib.suppress(queue.Empty):
            while True:
                self.queue.get_nowait()
        self.parser.shutdown(wait=False, cancel_futures=True)

    def _put(self, item: tuple[str, Any]) -> bool:
        while not self.stop.is_set():
            with contextlib.suppress(queue.Full):
                self.queue.put(item, timeout=0.1)
                return True
        return False

    def _run(self) -> None:
        try:
            for block in self.blocks:
                if not self._put(("block", (block, self.parser.submit(self.parse, block)))):
                    return
        except BaseException as exc:  # handed to the reading thread, which raises it
            self._put(("error", exc))
            return
        self._put(("end", None))

    # How long one wait lasts: a signal that arrives during it is only
    # remembered, and raised when it ends (see dead_band_tools.cli.stopping).
    POLL = 0.1

    def _next(self) -> tuple[str, Any]:
        raise_if_stopped()
        while True:
            with StopsDeferred(), contextlib.suppress(queue.Empty):
                return self.queue.get(timeout=self.POLL)

    def __iter__(self) -> Iterator[tuple[RecordBlock, Any]]:
        while True:
            kind, item = self._next()
            if kind == "end":
                return
            if kind == "error":
                raise item
            block, parsing = item
            yield block, result_of(parsing)


class _RowGroupsAhead:
    """The row groups of a Parquet file as tables, in file order, read on up
    to `workers` threads at once (each with the file open on its own), at
    most `workers` ahead of the one handed out.  Leaving early cancels the
    reads not begun and waits for those under way.  The workers share the
    footer already read (`metadata`): each parsing its own would cost some
    5 MB a thousand row groups."""

    WORKERS = 4
    # A text tag column about doubles what a row group takes to read: with
    # it, six workers keep pace with the walk (four, 10-15% slower by tag;
    # more, no faster; without tags, six no faster than four).
    TAGGED_WORKERS = 6

    def __init__(self, path: Any, metadata: Any, columns: list[str] | None, workers: int,
                 dictionary: list[str]) -> None:
        self.path = path
        self.metadata = metadata
        self.columns = columns
        self.dictionary = dictionary
        self.groups = metadata.num_row_groups
        self.workers = workers
        self.local = threading.local()
        self.opened: list[Any] = []
        self.opening = threading.Lock()
        self.pool = ThreadPoolExecutor(workers, thread_name_prefix="dead-band-parquet")

    def __enter__(self) -> "_RowGroupsAhead":
        return self

    def __exit__(self, *exc: object) -> None:
        self.pool.shutdown(wait=True, cancel_futures=True)
        for opened in self.opened:
            opened.close()

    def _read(self, index: int) -> Any:
        reader = getattr(self.local, "reader", None)
        if reader is None:
            reader = self.local.reader = open_parquet(self.path, metadata=self.metadata,
                                                      read_dictionary=self.dictionary or None)
            with self.opening:
                self.opened.append(reader)
        return reader.read_row_group(index, columns=self.columns, use_threads=False, use_pandas_metadata=False)

    def __iter__(self) -> Iterator[Any]:
        pending: collections.deque[Future[Any]] = collections.deque()
        following = 0
        while following < self.groups and len(pending) < self.workers:
            pending.append(self.pool.submit(self._read, following))
            following += 1
        while pending:
            table = result_of(pending.popleft())
            if following < self.groups:
                pending.append(self.pool.submit(self._read, following))
                following += 1
            yield table


class _CsvColumns:
    """The used fields of CSV record blocks, typed.

    pyarrow types them when it reads them exactly as the rules would: the
    values as float64 (pandas' missing-value words as NaN), the qualities
    as int64, the timestamps, once the first block showed their format, as
    timestamps (with or without an offset) or int64 epoch milliseconds.
    Any field it refuses sends the block to the rules, as text.
    """

    def __init__(self, source: Source, records: CsvRecords, values_only: bool) -> None:
        names = source.names
        self.source = source.path
        self.names = names
        self.records = records
        self.values_only = values_only
        self.timestamps = TimestampParser(source.path, names.timestamp, source.timestamp_options)
        wanted: dict[str, int] = {"value": source.position(names.value)}
        if not values_only:
            wanted["timestamp"] = source.position(names.timestamp)
            if names.quality is not None:
                wanted["quality"] = source.position(names.quality)
        if names.tag is not None:
            wanted["tag"] = source.position(names.tag)
        self.positions = wanted
        fast = {"timestamp": pa.string(), "value": pa.float64(), "quality": pa.int64(), "tag": pa.string()}
        self.types = {position: fast[role] for role, position in wanted.items()}
        self.text = {position: pa.string() for position in wanted.values()}
        # The timestamp types to try, best first, once the format is known:
        # the first record tells it, before any block is parsed.
        self.timestamp_types: list[Any] = []
        if not values_only:
            self._read_first_timestamp()

    def _read_first_timestamp(self) -> None:
        first = self.records.peek()
        if first is None:
            return
        position = self.positions["timestamp"]
        try:
            table = self.records.columns(first, {position: pa.string()})
        except pa.ArrowInvalid as exc:
            raise self.records.refusal(first, exc, [position]) from None
        self.timestamps.parse_text_array(self._column_of(table)("timestamp"), 0)
        self._learn_timestamp_types()

    def typed(self, block: RecordBlock) -> Any:
        """The block's fields typed by pyarrow, or None when it refuses one
        of them (or a quality is missing): the rules then read the text."""
        types = dict(self.types)
        candidates = self.timestamp_types if not self.values_only else []
        for kind in [*candidates, None]:
            if kind is not None:
                types[self.positions["timestamp"]] = kind
            try:
                table = self.records.columns(block, types, null_values=sorted(MISSING_WORDS))
            except pa.ArrowInvalid as exc:
                if kind is None or _failed_column(exc) != self.positions["timestamp"]:
                    return None
                continue
            # A missing quality or timestamp (an empty field read as null) is
            # for the rules to report.
            if not self.values_only and any(table.column(f"f{self.positions[role]}").null_count
                                            for role in ("quality", "timestamp") if role in self.positions):
                return None
            # pyarrow parsed the block in pieces: each column made one array
            # here, in the parsing thread, rather than by the caller.
            return table.combine_chunks()
        return None

    def _learn_timestamp_types(self) -> None:
        if self.values_only or self.timestamp_types or self.timestamps.text_format is None:
            return
        if self.timestamps.text_format == "epoch":
            self.timestamp_types = [pa.int64()]
        elif self.timestamps.text_format == "epoch-fraction":
            self.timestamp_types = [pa.float64()]
        elif self.timestamps.text_format == "ISO8601":
            # Offsets (Z, +01:00) give the instant; times without one are UTC.
            self.timestamp_types = self.timestamps.iso_types

    def chunk(self, block: RecordBlock, table: Any) -> Chunk:
        if table is None:
            chunk = self._from_text(block)
        else:
            chunk = self._from_typed(block, table)
        self._learn_timestamp_types()
        return chunk

    def _from_typed(self, block: RecordBlock, table: Any) -> Chunk:
        start = block.first_row
        column = self._column_of(table)
        return Chunk(
            raw=block,
            rows=block.rows,
            timestamps=np.empty(0, np.int64) if self.values_only else self._timestamps(column("timestamp"), start),
            values=np.asarray(column("value").to_numpy(zero_copy_only=False), dtype=np.float64),
            qualities=self._typed_qualities(column),
            tags=self._tags(column, start),
        )

    def _typed_qualities(self, column: Any) -> Int64Array | None:
        if self.values_only or self.names.quality is None:
            return None
        return np.asarray(column("quality").to_numpy(zero_copy_only=False), dtype=np.int64)

    def _timestamps(self, array: Any, start: int) -> npt.NDArray[Any]:
        if pa.types.is_timestamp(array.type):
            # Nanoseconds with an offset are the same counts as naive UTC ones.
            naive = pa.timestamp("ns")
            array = array.view(naive) if array.type.unit == "ns" else array.cast(naive)
            return np.asarray(array.to_numpy(zero_copy_only=False))
        if pa.types.is_integer(array.type):
            return self.timestamps.epoch_counts(np.asarray(array.to_numpy(zero_copy_only=False), dtype=np.int64),
                                                start)
        if pa.types.is_floating(array.type):
            return self.timestamps.checked_floats(np.asarray(array.to_numpy(zero_copy_only=False), np.float64),
                                                  start)
        return self.timestamps.parse_text_array(array, start)

    def _column_of(self, table: Any) -> Any:
        def column(role: str) -> Any:
            found = table.column(f"f{self.positions[role]}")
            if not isinstance(found, pa.ChunkedArray):
                return found
            return found.chunk(0) if found.num_chunks == 1 else found.combine_chunks()
        return column

    def _tags(self, column: Any, start: int) -> Any:
        if self.names.tag is None:
            return None
        return arrow_tags(column("tag"), self.source, self.names.tag, start)

    def _from_text(self, block: RecordBlock) -> Chunk:
        try:
            table = self.records.columns(block, self.text)
        except pa.ArrowInvalid as exc:
            raise self.records.refusal(block, exc, self.text) from None
        start = block.first_row
        column = self._column_of(table)
        names = self.names
        values = parse_values(_text_series(column("value")), self.source, names.value, start)
        if self.values_only:
            return Chunk(block, block.rows, np.empty(0, np.int64), values, None, self._tags(column, start))
        return Chunk(
            raw=block,
            rows=block.rows,
            timestamps=self.timestamps.parse(_text_series(column("timestamp")), start),
            values=values,
            qualities=None if names.quality is None else parse_qualities(_text_series(column("quality")),
                                                                         self.source, names.quality, start),
            tags=self._tags(column, start),
        )


_FAILED_COLUMN = re.compile(r"In CSV column #(\d+)")


def _failed_column(exc: Exception) -> int | None:
    """The position of the column whose conversion pyarrow refused, if it says."""
    found = _FAILED_COLUMN.search(str(exc))
    return int(found.group(1)) if found else None

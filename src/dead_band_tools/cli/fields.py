"""Field parsing: the timestamps, values, qualities and tags of a column, as the compressor takes them.

The rules here read text as pandas.read_csv would and name the row of any
field they refuse; pyarrow's typed columns are taken as they are where they
read the same.  A source hands its columns to these functions, whatever its
format.
"""
import argparse
import contextlib
import math
import re
import warnings
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
from pandas.tseries.api import guess_datetime_format

from dead_band_tools.cli.common import INTEGER_TEXT, CliError, FloatArray, Int64Array, first_line, shown_value
from dead_band_tools.parts import UNIT_MILLISECONDS, LocalClock, NonexistentTime, TimeUnit, is_byte_strings

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

UNIT_NAMES = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds",
              "excel": "spreadsheet days"}

# Spreadsheet serial dates count days since 1899-12-30, 25,569 days before the epoch.
EXCEL_DAY_MS = Fraction(86_400_000)
EXCEL_EPOCH_MS = 25_569 * 86_400_000


def count_milliseconds(unit: str) -> tuple[Fraction, int]:
    """(milliseconds in one count of `unit`, milliseconds from the unit's zero to the epoch)."""
    if unit == "excel":
        return EXCEL_DAY_MS, EXCEL_EPOCH_MS
    return UNIT_MILLISECONDS[unit], 0


def epoch_milliseconds(stamps: npt.NDArray[Any], unit: str) -> npt.NDArray[np.float64]:
    """Numeric timestamps of `unit` as epoch milliseconds, near enough to tell the month they fall in."""
    per_count, offset = count_milliseconds(unit)
    return np.asarray(stamps, dtype=np.float64) * float(per_count) - offset

# A number with a fraction or an exponent, as epoch timestamps of a given unit may be.
NUMBER_TEXT = re.compile(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*")

# pandas' default missing-value words: an empty CSV field or one of these
# is a missing value, as pandas.read_csv reads it.
MISSING_WORDS = frozenset({
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null",
})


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



def missing(text: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where an object array holds None, NaN or one of pandas' missing-value words."""
    column = pd.Series(text, dtype=object)
    return np.asarray(column.isna().to_numpy() | column.isin(MISSING_WORDS).to_numpy(), dtype=bool)


def text_series(array: Any) -> pd.Series:
    return pd.Series(array.to_numpy(zero_copy_only=False), dtype=object)


@dataclass(frozen=True)
class TimestampOptions:
    """How numbers in the timestamp column count: `unit` None is epoch
    milliseconds, as a default that was not chosen (floats are then refused,
    and times that all fall in January 1970 are told of)."""

    unit: TimeUnit | None = None
    # Naive timestamps are local times of this zone (None: UTC).
    timezone: str | None = None
    # The strftime format of text timestamps (None: ISO 8601, or the format the first one shows).
    text_format: str | None = None
    # Dates such as 05/12/2026 give the day first.
    dayfirst: bool = False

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
    return TimestampOptions(args.timestamp_unit, args.timezone, getattr(args, "timestamp_format", None),
                            getattr(args, "dayfirst", False))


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
        # How text dates were read, as the summary tells it (None: no day and month to order).
        self.reading: str | None = None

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
        if unit == "excel":
            # Whole days: a float64 holds every count that has int64 milliseconds.
            return self.checked_floats(counts.astype(np.float64), start)
        # The smallest int64 is NaT as a datetime64.
        lowest = counts == np.iinfo(np.int64).min
        if lowest.any():
            position = int(np.argmax(lowest))
            raise self._fail("out-of-range timestamp", counts[position], start + position + 1)
        self._check_milliseconds_fit(_beyond_milliseconds(counts, UNIT_MILLISECONDS[unit]), counts, start)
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
        self._check_milliseconds_fit(_floats_beyond_milliseconds(floats, *count_milliseconds(self.options.count)),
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
        return self._parse_text(text_series(array), start)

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
        if self.options.text_format is not None:
            return self._given_format(first, start)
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
        guessed: str | None = guess_datetime_format(first.strip(), dayfirst=self.options.dayfirst)
        if guessed is None:
            raise self._fail("cannot parse timestamp", first, start + 1)
        other = guess_datetime_format(first.strip(), dayfirst=not self.options.dayfirst)
        if not self.options.dayfirst and other is not None and other != guessed:
            # Both orders read the first date: which one the column uses is
            # not known before a date with a day beyond 12, if any comes.
            raise CliError(f"{self._fail('timestamp whose day/month order is open', first, start + 1)}: both "
                           "orders read it; give --dayfirst when the dates give the day first, or "
                           f"--timestamp-format {other if self.options.dayfirst else guessed!r} when they give "
                           "the month first")
        self._tell_order(guessed, first)
        return guessed

    def _given_format(self, first: str, start: int) -> str:
        given = self.options.text_format
        assert given is not None
        try:
            pd.to_datetime([first], format=given, utc=True)
        except (ValueError, TypeError, OverflowError):
            raise self._fail(f"timestamp that --timestamp-format {given!r} does not read:", first,
                             start + 1) from None
        self._tell_order(given, first)
        return given

    def _tell_order(self, used: str, first: str) -> None:
        day, month = used.find("%d"), used.find("%m")
        if day >= 0 and month >= 0:
            self.reading = f"{'day' if day < month else 'month'} first ({first.strip()})"


def _beyond_milliseconds(counts: Int64Array, per_count: Fraction) -> npt.NDArray[np.bool_]:
    """Where integer counts worth `per_count` milliseconds each have no int64
    count of milliseconds (truncated toward zero, as the selection reads them)."""
    if per_count.denominator != 1:
        # A count of a finer unit has fewer milliseconds than itself.
        return np.zeros(len(counts), dtype=bool)
    factor = per_count.numerator
    return np.asarray((counts > INT64_MAX // factor) | (counts < -(-INT64_MIN // factor)))


def _floats_beyond_milliseconds(floats: FloatArray, per_count: Fraction, offset: int = 0) -> npt.NDArray[np.bool_]:
    """Where finite float counts worth `per_count` milliseconds each, from a
    zero `offset` milliseconds before the epoch, have no int64 count of
    milliseconds (truncated toward zero, then the offset taken off).  Those
    far inside the range are told apart in floating point, the few near its
    ends exactly."""
    near = np.abs(floats) * float(per_count) >= 2.0**62
    beyond = np.zeros(len(floats), dtype=bool)
    for position in np.flatnonzero(near):
        milliseconds = int(Fraction(float(floats[position])) * per_count) - offset
        beyond[position] = not INT64_MIN <= milliseconds <= INT64_MAX
    return beyond


def parse_values(series: pd.Series, source: str, column: str, start: int, decimal: str = ".") -> FloatArray:
    if pd.api.types.is_bool_dtype(series.dtype):
        raise CliError(f"{source}: column {column!r} holds booleans, not numbers")
    if pd.api.types.is_numeric_dtype(series.dtype):
        return np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    text = series.to_numpy(dtype=object).copy()
    absent = missing(text)
    text[absent] = math.nan
    if decimal == ",":
        text = _decimal_points(text, absent, source, column, start)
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


class QualityCoder:
    """Qualities as int64 codes that compare equal exactly where the
    qualities do, the same codes for the whole run (every chunk, every pass).

    The first quality decides how the column reads: integers (of any width,
    or integer text) are their own codes; anything else (text such as Good
    or Bad, categories, booleans) is a label, coded by a table of the labels
    met so far.  The rule only compares qualities for equality, so the codes
    choose the same rows as the labels themselves.
    """

    def __init__(self) -> None:
        self.labels: dict[object, int] = {}
        # "integers" or "labels" once the first qualities are read.
        self.kind: str | None = None

    def code_labels(self, labels: npt.NDArray[Any]) -> Int64Array:
        self.kind = "labels"
        positions, uniques = pd.factorize(labels, use_na_sentinel=False)
        table = np.fromiter((self.labels.setdefault(label, len(self.labels)) for label in uniques),
                            dtype=np.int64, count=len(uniques))
        return np.asarray(table[positions], dtype=np.int64)

    def integers(self, codes: Int64Array) -> Int64Array:
        self.kind = "integers"
        return codes


def _is_int64_text(item: object) -> bool:
    try:
        np.int64(int(item))  # type: ignore[call-overload]
    except (ValueError, TypeError, OverflowError):
        return False
    return True


def _decimal_points(text: npt.NDArray[Any], absent: npt.NDArray[np.bool_], source: str, column: str,
                    start: int) -> npt.NDArray[Any]:
    """Numbers with a decimal comma as Python reads them, with a point; a
    point in one is refused, as a decimal mark or a thousands separator it
    would read as either."""
    for position in np.flatnonzero(~absent):
        item = text[position]
        if isinstance(item, str):
            if "." in item:
                raise CliError(f"{source}: value {shown_value(item)} in column {column!r} at row "
                               f"{start + position + 1} holds a point, which --decimal , does not read")
            text[position] = item.replace(",", ".")
    return text


def parse_qualities(series: pd.Series, source: str, column: str, start: int,
                    coder: QualityCoder | None = None) -> Int64Array:
    coder = QualityCoder() if coder is None else coder

    def fail(what: str, position: int, item: object, why: str = "qualities must be integers or labels") -> CliError:
        return CliError(f"{source}: {what} {shown_value(item)} in column {column!r} at row {start + position + 1}: "
                        f"{why}")

    absent = series.isna().to_numpy()
    if absent.any():
        raise fail("missing quality", int(np.argmax(absent)), "")
    if isinstance(series.dtype, pd.CategoricalDtype):
        series = pd.Series(np.asarray(series.to_numpy(dtype=object)), dtype=series.cat.categories.dtype)
        if series.dtype == object:
            return coder.code_labels(series.to_numpy(dtype=object))
    if pd.api.types.is_bool_dtype(series.dtype):
        return coder.code_labels(series.to_numpy(dtype=bool))
    if pd.api.types.is_integer_dtype(series.dtype):
        as_int = series.to_numpy(dtype=np.int64)
        if pd.api.types.is_unsigned_integer_dtype(series.dtype) and (as_int < 0).any():
            position = int(np.argmax(as_int < 0))
            raise fail("out-of-range quality", position, series.iloc[position], "beyond the int64 qualities")
        return coder.integers(np.asarray(as_int))
    if pd.api.types.is_float_dtype(series.dtype):
        floats = series.to_numpy(dtype=np.float64)
        whole = np.isfinite(floats) & (floats == np.round(floats)) & (np.abs(floats) < 2.0**63)
        if not whole.all():
            position = int(np.argmin(whole))
            raise fail("non-integer quality", position, floats[position])
        return coder.integers(np.asarray(floats.astype(np.int64)))
    text = series.to_numpy(dtype=object)
    blank = missing(text)
    if blank.any():
        raise fail("missing quality", int(np.argmax(blank)), text[int(np.argmax(blank))])
    if coder.kind is None and len(text) and not _is_int64_text(text[0]):
        # The first quality decides, whatever the size of the blocks read.
        coder.kind = "labels"
    if coder.kind == "labels":
        return coder.code_labels(text)
    try:
        return coder.integers(np.asarray(text.astype(np.int64)))
    except (ValueError, TypeError, OverflowError):
        pass
    for position, item in enumerate(text):
        try:
            np.int64(int(item))
        except (ValueError, TypeError, OverflowError):
            if isinstance(item, str) and NUMBER_TEXT.fullmatch(item):
                # A number with a fraction (or beyond int64) among numbers: a
                # quality code that cannot be read exactly.
                raise fail("non-integer quality", position, item) from None
            raise fail("non-integer quality", position, item,
                       "the first qualities of the column are integers, so every one must be") from None
    return coder.integers(np.fromiter((int(item) for item in text), dtype=np.int64, count=len(text)))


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


def parquet_qualities(array: Any, source: str, column: str, start: int,
                      coder: QualityCoder | None = None) -> Int64Array:
    """Signed integer qualities without nulls as int64 (int64 ones viewed);
    others (nulls included, reported by row) by the rules."""
    coder = QualityCoder() if coder is None else coder
    if pa.types.is_signed_integer(array.type) and not array.null_count:
        return coder.integers(np.asarray(array.to_numpy(zero_copy_only=False), dtype=np.int64))
    return parse_qualities(arrow_to_series(array), source, column, start, coder)



"""Reading: CSV and Parquet in chunks, columns parsed to the arrays the compressor takes."""
import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from dead_band_tools.cli.common import INTEGER_TEXT, CliError, FloatArray, Int64Array, first_line

CSV_SUFFIXES = (".csv",)
PARQUET_SUFFIXES = (".parquet", ".pq")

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
    quality: str
    tag: str | None

    def required(self) -> list[str]:
        names = [self.timestamp, self.value, self.quality]
        if self.tag is not None:
            names.append(self.tag)
        return names


@dataclass
class Chunk:
    """`rows` rows of the file, every column parsed; `raw` holds them as read."""

    raw: Any
    rows: int
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array
    tags: npt.NDArray[Any] | None


@dataclass
class ValueChunk:
    """`rows` rows of the file with only their values (and tags) parsed."""

    rows: int
    values: FloatArray
    tags: npt.NDArray[Any] | None


def file_kind(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix in CSV_SUFFIXES:
        return "csv"
    if suffix in PARQUET_SUFFIXES:
        return "parquet"
    shown = suffix or "no extension"
    raise CliError(f"{path}: cannot tell the format from {shown!r}: name the file .csv or .parquet")


def import_pyarrow() -> tuple[Any, Any]:
    """(pyarrow, pyarrow.parquet).  Imported only once a Parquet file is met:
    pyarrow is an optional dependency, and slow to import for CSV work."""
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise CliError("reading Parquet needs pyarrow: pip install pyarrow") from None
    return pa, pq


def missing(text: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where an object array holds None, NaN or one of pandas' missing-value words."""
    column = pd.Series(text, dtype=object)
    return np.asarray(column.isna().to_numpy() | column.isin(MISSING_WORDS).to_numpy(), dtype=bool)


class TimestampParser:
    """Turns a timestamp column into datetime64 (UTC) or int64 epoch ms.

    The first timestamp of the stream fixes how text is read (integers as
    epoch milliseconds, else ISO 8601, else the format the first one shows),
    so that every chunk is read the same way.
    """

    def __init__(self, source: str, column: str) -> None:
        self.source = source
        self.column = column
        self.text_format: str | None = None

    def _fail(self, what: str, value: object, row: int) -> CliError:
        return CliError(f"{self.source}: {what} {str(value)!r} in column {self.column!r} at row {row}")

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
            return np.asarray(series.to_numpy(dtype=np.int64))
        if pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype):
            raise CliError(f"{self.source}: column {self.column!r} holds {series.dtype} numbers: timestamps must be "
                           "datetimes or integer epoch milliseconds")
        return self._parse_text(series, start)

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
        if self.text_format == "epoch-ms":
            try:
                return text.astype(np.int64)
            except (ValueError, OverflowError):
                bad = next(i for i, item in enumerate(text) if not self._is_int64(item))
                raise self._fail("cannot parse timestamp (the first ones are epoch milliseconds)",
                                 text[bad], start + bad + 1) from None
        strings = pd.Series(text, dtype=object)
        try:
            parsed = pd.to_datetime(strings, format=self.text_format, utc=True)
        except (ValueError, TypeError, OverflowError) as exc:
            coerced = pd.to_datetime(strings, format=self.text_format, utc=True, errors="coerce")
            unparsed = coerced.isna().to_numpy()
            if unparsed.any():
                bad = int(np.argmax(unparsed))
                raise self._fail("cannot parse timestamp", text[bad], start + bad + 1) from None
            raise CliError(f"{self.source}: cannot parse the timestamps in column {self.column!r}: "
                           f"{first_line(exc)}") from None
        return np.asarray(parsed.dt.tz_convert(None).to_numpy())

    @staticmethod
    def _is_int64(item: str) -> bool:
        try:
            np.int64(int(item))
        except (ValueError, OverflowError):
            return False
        return True

    def _choose_format(self, first: str, start: int) -> str:
        if INTEGER_TEXT.fullmatch(first):
            return "epoch-ms"
        try:
            pd.to_datetime([first], format="ISO8601", utc=True)
            return "ISO8601"
        except (ValueError, TypeError, OverflowError):
            pass
        guessed: str | None = guess_datetime_format(first.strip())
        if guessed is None:
            raise self._fail("cannot parse timestamp", first, start + 1)
        return guessed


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
                raise CliError(f"{source}: non-numeric value {str(item)!r} in column {column!r} "
                               f"at row {start + position + 1}") from None
        raise


def parse_qualities(series: pd.Series, source: str, column: str, start: int) -> Int64Array:
    def fail(what: str, position: int, item: object) -> CliError:
        return CliError(f"{source}: {what} {str(item)!r} in column {column!r} at row {start + position + 1}: "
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


def parse_tags(series: pd.Series, source: str, column: str, start: int) -> npt.NDArray[Any]:
    absent = series.isna().to_numpy()
    if absent.any():
        raise CliError(f"{source}: missing tag in column {column!r} at row {start + int(np.argmax(absent)) + 1}")
    return np.asarray(series.to_numpy(dtype=object))


def arrow_to_series(array: Any) -> pd.Series:
    pa, _ = import_pyarrow()
    kind = array.type
    if pa.types.is_dictionary(kind):
        array = array.dictionary_decode()
        kind = array.type
    if pa.types.is_timestamp(kind) or pa.types.is_date(kind):
        if pa.types.is_date(kind):
            array = array.cast(pa.timestamp("ms"))
        # UTC instants, whatever zone the column names.
        return pd.Series(array.cast(pa.timestamp(array.type.unit)).to_numpy(zero_copy_only=False))
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pd.Series(array.to_numpy(zero_copy_only=False), dtype=object)
    return pd.Series(array.to_pandas())


class Source:
    """A CSV or Parquet file read in chunks of `chunk_size` rows."""

    def __init__(self, path: Path, names: ColumnNames, chunk_size: int) -> None:
        self.path = path
        self.names = names
        self.chunk_size = chunk_size
        if not path.exists():
            raise CliError(f"{path}: no such file")
        if path.is_dir():
            raise CliError(f"{path}: is a directory, not a file")
        self.kind = file_kind(path)
        self._parquet: Any = None
        self.columns = self._read_header()
        self._bytes_read: Callable[[], int] = lambda: 0
        self.done_rows = 0

    # -- the file as a whole

    def _read_header(self) -> list[str]:
        if self.kind == "csv":
            try:
                header = pd.read_csv(self.path, nrows=0, dtype=str, encoding="utf-8")
            except pd.errors.EmptyDataError:
                raise CliError(f"{self.path}: the file is empty: a CSV needs a header line") from None
            except UnicodeDecodeError:
                raise CliError(f"{self.path}: not UTF-8 text") from None
            except pd.errors.ParserError as exc:
                raise CliError(f"{self.path}: not a readable CSV file: {first_line(exc)}") from None
            return [str(name) for name in header.columns]
        pa, pq = import_pyarrow()
        try:
            # Without pre-buffering: pre-buffered column chunks stay in
            # memory as the batches go by, so memory would grow with the file.
            self._parquet = pq.ParquetFile(self.path, pre_buffer=False)
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: not a readable Parquet file: {first_line(exc)}") from None
        return list(self._parquet.schema_arrow.names)

    @property
    def parquet_file(self) -> Any:
        """The open pyarrow ParquetFile of a Parquet source (None for a CSV)."""
        return self._parquet

    def check_columns(self) -> None:
        wanted = self.names.required()
        absent = [name for name in wanted if name not in self.columns]
        if absent:
            listed = ", ".join(repr(name) for name in absent)
            found = ", ".join(repr(name) for name in self.columns) or "none"
            plural = "s" if len(absent) > 1 else ""
            raise CliError(f"{self.path}: missing column{plural} {listed} (columns found: {found}); "
                           "name them with --timestamp-column, --value-column, --quality-column or --by")

    def progress_total(self) -> int:
        """The size of the whole file in the units of `progress_done`: bytes of a CSV, rows of a Parquet file."""
        if self.kind == "csv":
            return self.path.stat().st_size
        return int(self._parquet.metadata.num_rows)

    def progress_done(self) -> int:
        return self._bytes_read() if self.kind == "csv" else self.done_rows

    # -- chunks

    def chunks(self) -> Iterator[Chunk]:
        """The file's chunks, every column parsed."""
        names = self.names
        source = str(self.path)
        timestamps = TimestampParser(source, names.timestamp)
        for raw, frame, start in self._frames(None):
            yield Chunk(
                raw=raw,
                rows=len(frame),
                timestamps=timestamps.parse(frame[names.timestamp], start),
                values=parse_values(frame[names.value], source, names.value, start),
                qualities=parse_qualities(frame[names.quality], source, names.quality, start),
                tags=self._tags(frame, start),
            )

    def value_chunks(self) -> Iterator[ValueChunk]:
        """The file's chunks with only the values (and tags) read and parsed, for a pass that measures spans."""
        names = self.names
        wanted = [names.value] + ([names.tag] if names.tag else [])
        for _, frame, start in self._frames(wanted):
            yield ValueChunk(rows=len(frame), values=parse_values(frame[names.value], str(self.path), names.value,
                                                                  start),
                             tags=self._tags(frame, start))

    def _tags(self, frame: pd.DataFrame, start: int) -> npt.NDArray[Any] | None:
        tag = self.names.tag
        return parse_tags(frame[tag], str(self.path), tag, start) if tag else None

    def _frames(self, usecols: list[str] | None) -> Iterator[tuple[Any, pd.DataFrame, int]]:
        """(rows as read, rows as a frame, number of the first row) of each chunk, counted in `done_rows`."""
        read = self._csv_frames if self.kind == "csv" else self._parquet_frames
        start = 0
        self.done_rows = 0
        for raw, frame in read(usecols):
            self.done_rows = start + len(frame)
            yield raw, frame, start
            start = self.done_rows

    def _csv_frames(self, usecols: list[str] | None) -> Iterator[tuple[Any, pd.DataFrame]]:
        with open(self.path, "rb") as handle:
            self._bytes_read = handle.tell
            try:
                reader = pd.read_csv(handle, chunksize=self.chunk_size, dtype=str, keep_default_na=False,
                                     na_filter=False, encoding="utf-8", usecols=usecols)
                with reader:
                    for frame in reader:
                        yield frame, frame
            except UnicodeDecodeError:
                raise CliError(f"{self.path}: not UTF-8 text") from None
            except pd.errors.ParserError as exc:
                raise CliError(f"{self.path}: not a readable CSV file: {first_line(exc)}") from None
            finally:
                self._bytes_read = lambda: self.path.stat().st_size

    def _parquet_frames(self, columns: list[str] | None) -> Iterator[tuple[Any, pd.DataFrame]]:
        pa, _ = import_pyarrow()
        needed = self.names.required() if columns is None else columns
        try:
            for batch in self._parquet.iter_batches(batch_size=self.chunk_size, columns=columns,
                                                    use_pandas_metadata=False):
                frame = pd.DataFrame({name: arrow_to_series(batch.column(batch.schema.get_field_index(name)))
                                      for name in needed})
                yield batch, frame
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: cannot read the Parquet file: {first_line(exc)}") from None

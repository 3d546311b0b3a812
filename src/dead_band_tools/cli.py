"""The ``dead-band`` command: dead-band compression of CSV and Parquet exports.

    dead-band compress INPUT [-o OUTPUT] [--dead-band X] [--min-time S] [--max-time S]
                             [--by TAG_COLUMN] [--timestamp-column NAME] [--value-column NAME]
                             [--quality-column NAME] [--chunk-size N] [--force]
    dead-band tune INPUT [--target-ratio R] [--dead-band X[,X...]] [...]
    dead-band demo [-o PNG] [--dead-band X] [--min-time S] [--max-time S] [--force]

``compress`` streams the file through :class:`dead_band_tools.Compressor` in
chunks of ``--chunk-size`` rows, one compressor per tag with ``--by``, so its
memory does not grow with the file, and writes the retained rows in the
input's format: a CSV's retained lines keep their text as it was, a Parquet
file keeps its schema.  The output is written to a temporary file beside it
and renamed at the end, so a failure leaves no partial file.

Timestamps are datetimes (text is read as ISO 8601, or in the format that the
first timestamp shows; offsets are converted to UTC, naive times are taken as
UTC) or integer epoch milliseconds.  Values are numbers, parsed with correct
rounding; an empty value or one of pandas' missing-value words (NA, NaN,
null, ...) is NaN.  Qualities are integers.

A dead band is a number in the value's units or a percentage of the series'
span (its largest minus its smallest finite value), such as ``0.5%``; with
``--by`` each tag's span is its own.  ``x%`` stands for ``x / 100 * span``.

Exit status: 0 on success, 1 when the input or the output is at fault (a
missing file or column, data that cannot be parsed, an existing output
without ``--force``), 2 for a bad command line (an unknown option, a
negative or non-numeric limit), 130 when interrupted.
"""
from __future__ import annotations

import argparse
import contextlib
import csv
import math
import os
import re
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt
import pandas as pd

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

DEFAULT_CHUNK_SIZE = 100_000
DEFAULT_SWEEP = ("0.01%", "0.02%", "0.05%", "0.1%", "0.2%", "0.5%", "1%", "2%", "5%", "10%")
DEMO_DEAD_BAND = "2"
DEMO_FILE = "machine_temperature.csv"
DEMO_PICTURE = "dead-band-demo.png"
DISTRIBUTION = "dead-band-compression"

CSV_SUFFIXES = (".csv",)
PARQUET_SUFFIXES = (".parquet", ".pq")

# pandas' default missing-value words: an empty CSV field or one of these
# is a missing value, as pandas.read_csv reads it.
MISSING_WORDS = frozenset({
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null",
})
_INTEGER_TEXT = re.compile(r"\s*[-+]?\d+\s*")

Int64Array = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


class CliError(Exception):
    """A failure told to the user as one line, with the exit status `code`."""

    def __init__(self, message: str, code: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.code = code


def _first_line(text: object) -> str:
    lines = str(text).strip().splitlines()
    return lines[0] if lines else ""


# ---------------------------------------------------------------------------
# Limits given on the command line


@dataclass(frozen=True)
class DeadBand:
    """A dead band as given: `amount` in value units, or percent of the span."""

    amount: float
    percent: bool

    def resolve(self, span: float) -> float:
        return self.amount / 100.0 * span if self.percent else self.amount

    def __str__(self) -> str:
        return f"{self.amount:g}%" if self.percent else f"{self.amount:g}"


def parse_dead_band(text: str) -> DeadBand:
    raw = text.strip()
    percent = raw.endswith("%")
    number = raw[:-1].strip() if percent else raw
    try:
        amount = float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a dead band: give a number or a percentage of the span such as 0.5%") from None
    if not math.isfinite(amount) or amount < 0:
        raise argparse.ArgumentTypeError(f"{text!r}: a dead band must be a finite number, 0 or more")
    return DeadBand(amount, percent)


def parse_dead_band_list(text: str) -> list[DeadBand]:
    parts = [part for part in text.split(",") if part.strip()]
    if not parts:
        raise argparse.ArgumentTypeError("give at least one dead band, such as 0.1,0.5,1 or 0.1%,1%")
    return [parse_dead_band(part) for part in parts]


def _seconds(text: str, *, allow_infinite: bool) -> int | float:
    raw = text.strip()
    if _INTEGER_TEXT.fullmatch(raw):
        number: int | float = int(raw)
    else:
        try:
            number = float(raw)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
        if math.isnan(number) or (math.isinf(number) and not allow_infinite):
            raise argparse.ArgumentTypeError(f"{text!r} is not a usable number of seconds")
    if number < 0:
        raise argparse.ArgumentTypeError(f"{text!r}: a time limit must be 0 seconds or more")
    return number


def parse_min_time(text: str) -> int | float:
    return _seconds(text, allow_infinite=False)


def parse_max_time(text: str) -> int | float:
    return _seconds(text, allow_infinite=True)


def parse_chunk_size(text: str) -> int:
    if not _INTEGER_TEXT.fullmatch(text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: the chunk size must be a whole number of rows, 1 or more")
    return int(text)


def parse_target_ratio(text: str) -> float:
    try:
        ratio = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a ratio: give rows in per row kept, such as 10") from None
    if not (math.isfinite(ratio) and ratio >= 1):
        raise argparse.ArgumentTypeError(f"{text!r}: the target ratio is rows in per row kept, 1 or more")
    return ratio


@dataclass(frozen=True)
class Limits:
    min_time: int | float
    max_time: int | float

    def describe(self) -> str:
        return f"min time {self.min_time:g} s, max time {self.max_time:g} s"


# ---------------------------------------------------------------------------
# Reading: CSV and Parquet in chunks, columns parsed to the arrays the
# compressor takes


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
    """Rows `start` to `start + rows` of the file; `raw` holds them as read."""

    raw: Any
    start: int
    rows: int
    timestamps: npt.NDArray[Any] | None
    values: FloatArray | None
    qualities: Int64Array | None
    tags: npt.NDArray[Any] | None


def _file_kind(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix in CSV_SUFFIXES:
        return "csv"
    if suffix in PARQUET_SUFFIXES:
        return "parquet"
    shown = suffix or "no extension"
    raise CliError(f"{path}: cannot tell the format from {shown!r}: name the file .csv or .parquet")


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
            missing = series.isna().to_numpy()
            if missing.any():
                raise self._fail("missing timestamp", "", start + int(np.argmax(missing)) + 1)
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
        missing = _missing(text)
        if missing.any():
            position = int(np.argmax(missing))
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
            missing = coerced.isna().to_numpy()
            if missing.any():
                bad = int(np.argmax(missing))
                raise self._fail("cannot parse timestamp", text[bad], start + bad + 1) from None
            raise CliError(f"{self.source}: cannot parse the timestamps in column {self.column!r}: "
                           f"{_first_line(exc)}") from None
        return np.asarray(parsed.dt.tz_convert(None).to_numpy())

    @staticmethod
    def _is_int64(item: str) -> bool:
        try:
            np.int64(int(item))
        except (ValueError, OverflowError):
            return False
        return True

    def _choose_format(self, first: str, start: int) -> str:
        if _INTEGER_TEXT.fullmatch(first):
            return "epoch-ms"
        try:
            pd.to_datetime([first], format="ISO8601", utc=True)
            return "ISO8601"
        except (ValueError, TypeError, OverflowError):
            pass
        guessed = _guess_datetime_format(first.strip())
        if guessed is None:
            raise self._fail("cannot parse timestamp", first, start + 1)
        return guessed


def _guess_datetime_format(text: str) -> str | None:
    from pandas.tseries.api import guess_datetime_format  # public since pandas 2.2

    result: str | None = guess_datetime_format(text)
    return result


def _missing(text: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where an object array holds None, NaN or one of pandas' missing-value words."""
    column = pd.Series(text, dtype=object)
    return np.asarray(column.isna().to_numpy() | column.isin(MISSING_WORDS).to_numpy(), dtype=bool)


def parse_values(series: pd.Series, source: str, column: str, start: int) -> FloatArray:
    if pd.api.types.is_bool_dtype(series.dtype):
        raise CliError(f"{source}: column {column!r} holds booleans, not numbers")
    if pd.api.types.is_numeric_dtype(series.dtype):
        return np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    text = series.to_numpy(dtype=object).copy()
    text[_missing(text)] = math.nan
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

    missing = series.isna().to_numpy()
    if missing.any():
        raise fail("missing quality", int(np.argmax(missing)), "")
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
    blank = _missing(text)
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
    missing = series.isna().to_numpy()
    if missing.any():
        raise CliError(f"{source}: missing tag in column {column!r} at row {start + int(np.argmax(missing)) + 1}")
    return np.asarray(series.to_numpy(dtype=object))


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
        self.kind = _file_kind(path)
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
                raise CliError(f"{self.path}: not a readable CSV file: {_first_line(exc)}") from None
            return [str(name) for name in header.columns]
        pq = _import_pyarrow_parquet()
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

        try:
            # Without pre-buffering: pre-buffered column chunks stay in
            # memory as the batches go by, so memory would grow with the file.
            self._parquet = pq.ParquetFile(self.path, pre_buffer=False)
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: not a readable Parquet file: {_first_line(exc)}") from None
        return list(self._parquet.schema_arrow.names)

    def check_columns(self) -> None:
        wanted = self.names.required()
        missing = [name for name in wanted if name not in self.columns]
        if missing:
            listed = ", ".join(repr(name) for name in missing)
            found = ", ".join(repr(name) for name in self.columns) or "none"
            plural = "s" if len(missing) > 1 else ""
            raise CliError(f"{self.path}: missing column{plural} {listed} (columns found: {found}); "
                           "name them with --timestamp-column, --value-column, --quality-column or --by")

    def progress_total(self) -> tuple[int, str]:
        if self.kind == "csv":
            return self.path.stat().st_size, "bytes"
        return int(self._parquet.metadata.num_rows), "rows"

    def progress_done(self) -> int:
        return self._bytes_read() if self.kind == "csv" else self.done_rows

    # -- chunks

    def chunks(self, *, everything: bool = True) -> Iterator[Chunk]:
        """The file's chunks, parsed.  With `everything` false only the values
        (and tags) are read and parsed, for a pass that measures spans."""
        names = self.names
        wanted = names.required() if everything else [names.value] + ([names.tag] if names.tag else [])
        read = self._csv_frames if self.kind == "csv" else self._parquet_frames
        timestamps = TimestampParser(str(self.path), names.timestamp)
        start = 0
        self.done_rows = 0
        for raw, frame in read(None if everything else wanted):
            rows = len(frame)
            source = str(self.path)
            chunk = Chunk(
                raw=raw,
                start=start,
                rows=rows,
                timestamps=timestamps.parse(frame[names.timestamp], start) if everything else None,
                values=parse_values(frame[names.value], source, names.value, start),
                qualities=parse_qualities(frame[names.quality], source, names.quality, start) if everything else None,
                tags=parse_tags(frame[names.tag], source, names.tag, start) if names.tag else None,
            )
            start += rows
            self.done_rows = start
            yield chunk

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
                raise CliError(f"{self.path}: not a readable CSV file: {_first_line(exc)}") from None
            finally:
                self._bytes_read = lambda: self.path.stat().st_size

    def _parquet_frames(self, columns: list[str] | None) -> Iterator[tuple[Any, pd.DataFrame]]:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

        needed = self.names.required() if columns is None else columns
        try:
            for batch in self._parquet.iter_batches(batch_size=self.chunk_size, columns=columns,
                                                    use_pandas_metadata=False):
                frame = pd.DataFrame({name: _arrow_to_series(batch.column(batch.schema.get_field_index(name)))
                                      for name in needed})
                yield batch, frame
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: cannot read the Parquet file: {_first_line(exc)}") from None


def _arrow_to_series(array: Any) -> pd.Series:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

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


def _import_pyarrow_parquet() -> Any:
    try:
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise CliError("reading Parquet needs pyarrow: pip install pyarrow") from None
    return pq


# ---------------------------------------------------------------------------
# Writing: a temporary file beside the output, renamed at the end


def _check_output(output: Path, inputs: Sequence[Path], force: bool) -> None:
    if any(output.resolve() == path.resolve() for path in inputs):
        raise CliError(f"{output}: the output would replace the input: choose another -o path")
    if output.is_dir():
        raise CliError(f"{output}: is a directory: give a file name with -o")
    if output.exists() and not force:
        raise CliError(f"{output}: already exists: use --force to replace it, or -o for another name")
    if not output.parent.is_dir():
        raise CliError(f"{output.parent}: no such directory for the output")


@contextlib.contextmanager
def atomic_output(output: Path, force: bool) -> Iterator[Path]:
    """A temporary path beside `output`, renamed to it when the block ends
    without an exception, and removed when it ends with one."""
    try:
        handle, name = tempfile.mkstemp(prefix=f".{output.name}.", suffix=".part", dir=output.parent)
    except OSError as exc:
        raise CliError(f"{output.parent}: cannot write here: {exc.strerror}") from None
    os.close(handle)
    temporary = Path(name)
    try:
        yield temporary
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        if force:
            os.replace(temporary, output)
        else:
            try:
                os.link(temporary, output)  # fails, rather than replaces, if the output appeared meanwhile
            except FileExistsError:
                raise CliError(f"{output}: already exists: use --force to replace it") from None
            except OSError:
                if output.exists():
                    raise CliError(f"{output}: already exists: use --force to replace it") from None
                os.replace(temporary, output)
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()


class CsvWriter:
    def __init__(self, path: Path, columns: list[str]) -> None:
        self.handle: TextIO = open(path, "w", encoding="utf-8", newline="")
        csv.writer(self.handle, lineterminator="\n").writerow(columns)

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if len(kept):
            chunk.raw.iloc[kept].to_csv(self.handle, header=False, index=False, lineterminator="\n")

    def close(self) -> None:
        self.handle.close()


class ParquetWriter:
    """Writes the retained rows with the input's schema and codec, in row
    groups of about `group_rows` rows."""

    def __init__(self, path: Path, parquet_file: Any, group_rows: int) -> None:
        pq = _import_pyarrow_parquet()
        metadata = parquet_file.metadata
        codec = "snappy"
        if metadata.num_row_groups and metadata.num_columns:
            codec = str(metadata.row_group(0).column(0).compression).lower()
        self.schema = parquet_file.schema_arrow
        self.writer = pq.ParquetWriter(path, self.schema, compression=codec if codec != "uncompressed" else "none")
        self.group_rows = max(group_rows, 1)
        self.pending: list[Any] = []
        self.pending_rows = 0

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if len(kept):
            self.pending.append(chunk.raw.take(kept))
            self.pending_rows += len(kept)
            if self.pending_rows >= self.group_rows:
                self._flush()

    def _flush(self) -> None:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

        if self.pending:
            self.writer.write_table(pa.Table.from_batches(self.pending, schema=self.schema))
        self.pending = []
        self.pending_rows = 0

    def close(self) -> None:
        self._flush()
        self.writer.close()


# ---------------------------------------------------------------------------
# Progress on a terminal


class Progress:
    """A one-line bar on standard error, drawn only when it is a terminal."""

    WIDTH = 30

    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.enabled = _is_terminal(self.stream)
        self.label = label
        self.total = total
        self.last_drawn = -math.inf
        self.drawn = False

    def update(self, done: int, rows: int, *, final: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.last_drawn < 0.1:
            return
        self.last_drawn = now
        share = 1.0 if final or self.total <= 0 else min(done / self.total, 1.0)
        filled = int(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r{self.label} [{bar}] {share:4.0%}  {rows:,} rows")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.enabled and self.drawn:
            self.stream.write("\n")
            self.stream.flush()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


# ---------------------------------------------------------------------------
# The retained rows


def _span(values: FloatArray) -> float:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0
    span = float(finite.max()) - float(finite.min())
    return span if math.isfinite(span) else 0.0


class _SpanTracker:
    def __init__(self) -> None:
        self.low: dict[Any, float] = {}
        self.high: dict[Any, float] = {}

    def add(self, key: Any, values: FloatArray) -> None:
        finite = values[np.isfinite(values)]
        if finite.size:
            low, high = float(finite.min()), float(finite.max())
            self.low[key] = min(low, self.low.get(key, low))
            self.high[key] = max(high, self.high.get(key, high))

    def span(self, key: Any) -> float:
        if key not in self.low:
            return 0.0
        span = self.high[key] - self.low[key]
        return span if math.isfinite(span) else 0.0


def measure_spans(source: Source) -> _SpanTracker:
    """The span of every series: a first pass over the values (and tags)."""
    spans = _SpanTracker()
    total, _unit = source.progress_total()
    progress = Progress("measuring spans", total)
    rows = 0
    try:
        for chunk in source.chunks(everything=False):
            assert chunk.values is not None
            if chunk.tags is None:
                spans.add(None, chunk.values)
            else:
                for key, positions in _groups(chunk.tags):
                    spans.add(key, chunk.values[positions])
            rows += chunk.rows
            progress.update(source.progress_done(), rows)
        progress.update(total, rows, final=True)
    finally:
        progress.close()
    return spans


def _groups(tags: npt.NDArray[Any]) -> Iterator[tuple[Any, Int64Array]]:
    """Each tag of `tags` in order of first appearance, with its row positions in order."""
    codes, uniques = pd.factorize(pd.Series(tags, dtype=object), sort=False)
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(uniques) + 1))
    for index, key in enumerate(uniques):
        yield key, order[bounds[index]:bounds[index + 1]].astype(np.int64)


class StreamingSelection:
    """One Compressor for the file, or one per tag; `push` gives the
    positions within the chunk of the rows it retains, in order."""

    def __init__(self, dead_band: DeadBand, limits: Limits, spans: _SpanTracker | None) -> None:
        self.dead_band = dead_band
        self.limits = limits
        self.spans = spans
        self.compressors: dict[Any, Any] = {}

    def _compressor(self, key: Any) -> Any:
        compressor = self.compressors.get(key)
        if compressor is None:
            from dead_band_tools import Compressor

            span = self.spans.span(key) if self.spans is not None else 0.0
            compressor = Compressor(dead_band=self.dead_band.resolve(span), min_time=self.limits.min_time,
                                    max_time=self.limits.max_time)
            self.compressors[key] = compressor
        return compressor

    def push(self, chunk: Chunk) -> Int64Array:
        assert chunk.timestamps is not None and chunk.values is not None and chunk.qualities is not None
        if chunk.tags is None:
            kept = self._compressor(None).push(chunk.timestamps, chunk.values, chunk.qualities)
            return np.asarray(kept, dtype=np.int64)
        parts = []
        for key, rows in _groups(chunk.tags):
            local = self._compressor(key).push(chunk.timestamps[rows], chunk.values[rows], chunk.qualities[rows])
            parts.append(rows[np.asarray(local, dtype=np.int64)])
        if not parts:
            return np.empty(0, dtype=np.int64)
        return np.sort(np.concatenate(parts))


def _ratio_text(rows_in: int, rows_out: int) -> str:
    if rows_out == 0:
        return "n/a (no rows)"
    return f"{rows_in / rows_out:.1f}:1, {rows_out / rows_in:.2%} of rows kept"


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def print_summary(rows_in: int, rows_out: int, seconds: float, extra: Sequence[tuple[str, str]] = ()) -> None:
    lines = [("rows in", f"{rows_in:,}"), ("rows out", f"{rows_out:,}"), ("ratio", _ratio_text(rows_in, rows_out)),
             ("time", _duration(seconds)), *extra]
    width = max(len(key) for key, _ in lines) + 1
    for key, value in lines:
        print(f"{key + ':':<{width}} {value}")


def _dead_band_text(dead_band: DeadBand, spans: _SpanTracker | None, by_tag: bool) -> str:
    if not dead_band.percent:
        return f"{dead_band}"
    if by_tag or spans is None:
        return f"{dead_band} of each tag's span"
    span = spans.span(None)
    return f"{dead_band} of the span {span:g} = {dead_band.resolve(span):g}"


# ---------------------------------------------------------------------------
# compress


def _default_output(path: Path) -> Path:
    return path.with_name(f"{path.stem}.compressed{path.suffix}")


def run_compress(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    names = ColumnNames(args.timestamp_column, args.value_column, args.quality_column, args.by)
    source = Source(Path(args.input), names, args.chunk_size)
    source.check_columns()
    output = Path(args.output) if args.output else _default_output(source.path)
    if _file_kind(output) != source.kind:
        raise CliError(f"{output}: the output is written in the input's format ({source.kind}): "
                       f"give it a {source.path.suffix} name", EXIT_USAGE)
    _check_output(output, [source.path], args.force)

    dead_band: DeadBand = args.dead_band
    limits = Limits(args.min_time, args.max_time)
    spans = measure_spans(source) if dead_band.percent else None
    selection = StreamingSelection(dead_band, limits, spans)
    total, _unit = source.progress_total()
    progress = Progress("compressing", total)
    rows_in = rows_out = 0
    with atomic_output(output, args.force) as temporary:
        if source.kind == "csv":
            writer: CsvWriter | ParquetWriter = CsvWriter(temporary, source.columns)
        else:
            writer = ParquetWriter(temporary, source._parquet, args.chunk_size)
        try:
            for chunk in source.chunks():
                kept = selection.push(chunk)
                writer.write(chunk, kept)
                rows_in += chunk.rows
                rows_out += len(kept)
                progress.update(source.progress_done(), rows_in)
            progress.update(total, rows_in, final=True)
        finally:
            writer.close()
            progress.close()
    extra = [("dead band", _dead_band_text(dead_band, spans, names.tag is not None)),
             ("limits", limits.describe())]
    if names.tag is not None:
        extra.append(("tags", f"{len(selection.compressors):,}"))
    extra.append(("written", str(output)))
    print_summary(rows_in, rows_out, time.perf_counter() - started, extra)
    return EXIT_OK


# ---------------------------------------------------------------------------
# tune


@dataclass
class Series:
    key: Any
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array

    @property
    def span(self) -> float:
        return _span(self.values)


def load_series(source: Source) -> list[Series]:
    """The whole file in memory, split by tag (in order of first appearance)."""
    timestamps: list[npt.NDArray[Any]] = []
    values: list[FloatArray] = []
    qualities: list[Int64Array] = []
    tags: list[npt.NDArray[Any]] = []
    for chunk in source.chunks():
        assert chunk.timestamps is not None and chunk.values is not None and chunk.qualities is not None
        timestamps.append(chunk.timestamps)
        values.append(chunk.values)
        qualities.append(chunk.qualities)
        if chunk.tags is not None:
            tags.append(chunk.tags)
    if not values:
        return []
    all_timestamps = _concatenate_times(timestamps)
    all_values: FloatArray = np.concatenate(values)
    all_qualities: Int64Array = np.concatenate(qualities)
    if not tags:
        return [Series(None, all_timestamps, all_values, all_qualities)]
    return [Series(key, all_timestamps[rows], all_values[rows], all_qualities[rows])
            for key, rows in _groups(np.concatenate(tags))]


def _concatenate_times(parts: list[Any]) -> npt.NDArray[Any]:
    present = [part for part in parts if len(part)]
    if len({part.dtype.kind for part in present}) > 1:
        raise CliError("the timestamps mix datetimes and epoch milliseconds")
    # numpy widens datetime64 chunks of different units to the finest one.
    return np.concatenate(present) if present else np.empty(0, dtype=np.int64)


def step_hold_errors(values: FloatArray, kept: Int64Array) -> FloatArray:
    """|value - reconstruction| at every row, where the reconstruction holds
    the value of the last retained row at or before it."""
    if values.size == 0:
        return np.empty(0, dtype=np.float64)
    marks = np.zeros(values.size, dtype=bool)
    marks[kept] = True
    holder = np.maximum.accumulate(np.where(marks, np.arange(values.size), 0))
    with np.errstate(invalid="ignore"):
        return np.abs(values - values[holder])


@dataclass
class SweepRow:
    dead_band: DeadBand
    absolute: float | None
    rows_in: int
    rows_kept: int
    max_error: float
    mean_error: float
    # Whether some error is larger than the dead band (beyond its rounding).
    beyond_band: bool = False

    @property
    def share(self) -> float:
        return self.rows_kept / self.rows_in if self.rows_in else math.nan

    @property
    def ratio(self) -> float:
        return self.rows_in / self.rows_kept if self.rows_kept else math.nan


def sweep(series: list[Series], bands: Sequence[DeadBand], limits: Limits) -> list[SweepRow]:
    from dead_band_tools import select

    rows = []
    for band in bands:
        kept_total = 0
        rows_in = 0
        largest = 0.0
        error_sum = 0.0
        counted = 0
        beyond = False
        for item in series:
            dead_band = band.resolve(item.span)
            kept = np.asarray(select(item.timestamps, item.values, item.qualities, dead_band=dead_band,
                                     min_time=limits.min_time, max_time=limits.max_time), dtype=np.int64)
            errors = step_hold_errors(item.values, kept)
            errors = errors[np.isfinite(errors)]
            kept_total += len(kept)
            rows_in += len(item.values)
            if errors.size:
                largest = max(largest, float(errors.max()))
                error_sum += float(errors.sum())
                counted += errors.size
                # The rule compares the difference rounded to single precision.
                beyond = beyond or float(errors.max()) > dead_band * (1 + 2.0**-23) + 2.0**-149
        absolute = band.resolve(series[0].span) if len(series) == 1 else (None if band.percent else band.amount)
        rows.append(SweepRow(band, absolute, rows_in, kept_total, largest,
                             error_sum / counted if counted else math.nan, beyond))
    return rows


def suggest(rows: Sequence[SweepRow], target_ratio: float) -> SweepRow | None:
    """The smallest dead band of the sweep that keeps at most one row in
    `target_ratio`: the one with the least error among those that meet it."""
    meeting = [row for row in rows if row.rows_kept and row.ratio >= target_ratio]
    return meeting[0] if meeting else None


def _format_number(number: float | None) -> str:
    if number is None or (isinstance(number, float) and math.isnan(number)):
        return "-"
    return f"{number:.4g}"


def print_sweep_table(rows: Sequence[SweepRow], chosen: SweepRow | None) -> None:
    header = ["dead band", "percent", "rows kept", "share", "ratio", "max error", "mean error"]
    body = []
    for row in rows:
        body.append([
            _format_number(row.absolute),
            f"{row.dead_band.amount:g}%" if row.dead_band.percent else "-",
            f"{row.rows_kept:,}",
            f"{row.share:.2%}" if row.rows_in else "-",
            f"{row.ratio:.1f}:1" if row.rows_kept else "-",
            _format_number(row.max_error),
            _format_number(row.mean_error),
            "<- suggested" if row is chosen else "",
        ])
    widths = [max(len(header[i]), *(len(line[i]) for line in body)) for i in range(len(header))]
    print("  ".join(title.rjust(width) for title, width in zip(header, widths)).rstrip())
    for line in body:
        print(("  ".join(cell.rjust(width) for cell, width in zip(line, widths)) + "  " + line[-1]).rstrip())


def print_sweep_csv(rows: Sequence[SweepRow], chosen: SweepRow | None) -> None:
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(["dead_band", "percent", "rows_in", "rows_kept", "share", "ratio", "max_error", "mean_error",
                     "suggested"])
    for row in rows:
        writer.writerow([
            "" if row.absolute is None else repr(row.absolute),
            repr(row.dead_band.amount) if row.dead_band.percent else "",
            row.rows_in, row.rows_kept, repr(row.share), repr(row.ratio), repr(row.max_error), repr(row.mean_error),
            "yes" if row is chosen else "",
        ])


def _order_bands(bands: Sequence[DeadBand], series: list[Series]) -> list[DeadBand]:
    if len(series) == 1:
        span = series[0].span
        return sorted(bands, key=lambda band: band.resolve(span))
    if len({band.percent for band in bands}) > 1:
        raise CliError("with --by, give the dead bands all as percentages or all as numbers", EXIT_USAGE)
    return sorted(bands, key=lambda band: band.amount)


def run_tune(args: argparse.Namespace) -> int:
    names = ColumnNames(args.timestamp_column, args.value_column, args.quality_column, args.by)
    source = Source(Path(args.input), names, args.chunk_size)
    source.check_columns()
    series = load_series(source)
    if not series:
        raise CliError(f"{source.path}: no rows to tune on")
    limits = Limits(args.min_time, args.max_time)
    bands = _order_bands(args.dead_band or [parse_dead_band(text) for text in DEFAULT_SWEEP], series)
    rows = sweep(series, bands, limits)
    chosen = suggest(rows, args.target_ratio) if args.target_ratio is not None else None
    if args.csv:
        print_sweep_csv(rows, chosen)
        return EXIT_OK
    rows_in = rows[0].rows_in
    described = f"{rows_in:,} rows" + (f" in {len(series):,} tags" if names.tag else "")
    span_text = f", span {series[0].span:g}" if len(series) == 1 else ", percentages of each tag's span"
    print(f"{source.path}: {described}{span_text}; {limits.describe()}")
    print("errors: |value - last kept value| at every row (a step-hold reconstruction from the kept rows)")
    print()
    print_sweep_table(rows, chosen)
    print()
    if any(row.beyond_band for row in rows):
        print("some errors exceed the dead band: a row at the very time of the last kept row, or within min time "
              "of it, is dropped whatever its value")
    if args.target_ratio is None:
        print("give --target-ratio R (rows in per row kept) for a suggestion")
    elif chosen is None:
        print(f"no dead band of the sweep reaches {args.target_ratio:g}:1; the largest, {rows[-1].dead_band}, "
              f"gives {_ratio_text(rows[-1].rows_in, rows[-1].rows_kept)}: try larger ones with --dead-band")
    else:
        print(f"suggested: --dead-band {chosen.dead_band}: the smallest dead band of the sweep that reaches "
              f"{args.target_ratio:g}:1: {_ratio_text(chosen.rows_in, chosen.rows_kept)}, "
              f"max error {_format_number(chosen.max_error)}")
    return EXIT_OK


# ---------------------------------------------------------------------------
# demo


def demo_data_path() -> Path:
    return Path(__file__).resolve().parent / "data" / DEMO_FILE


def run_demo(args: argparse.Namespace) -> int:
    path = demo_data_path()
    if not path.is_file():
        raise CliError(f"{path}: the sample data is missing from this installation")
    names = ColumnNames("Timestamp", "Value", "Quality", None)
    source = Source(path, names, DEFAULT_CHUNK_SIZE)
    picture = Path(args.output)
    plotting = _matplotlib_available()
    if plotting:
        if picture.suffix.lower() != ".png":
            raise CliError(f"{picture}: the picture is a PNG file: give it a .png name", EXIT_USAGE)
        _check_output(picture, [path], args.force)

    [series] = load_series(source)
    limits = Limits(args.min_time, args.max_time)
    dead_band = args.dead_band.resolve(series.span)
    from dead_band_tools import select

    started = time.perf_counter()
    kept = np.asarray(select(series.timestamps, series.values, series.qualities, dead_band=dead_band,
                             min_time=limits.min_time, max_time=limits.max_time), dtype=np.int64)
    elapsed = time.perf_counter() - started
    errors = step_hold_errors(series.values, kept)

    print("sample: machine temperature, Numenta Anomaly Benchmark "
          "(realKnownCause/machine_temperature_system_failure.csv, MIT license)")
    print(f"data:   {path}")
    print()
    band_text = f"{args.dead_band}" + (f" of the span {series.span:g} = {dead_band:g}" if args.dead_band.percent else "")
    print_summary(len(series.values), len(kept), elapsed, [
        ("timed", "the compression call alone"),
        ("dead band", band_text), ("limits", limits.describe()),
        ("max error", f"{np.nanmax(errors):.4g} (mean {np.nanmean(errors):.4g}) for a step-hold reconstruction"),
    ])
    print()
    if plotting:
        with atomic_output(picture, args.force) as temporary:
            draw_demo(temporary, series, kept, dead_band, limits)
        print(f"picture: {picture}")
    else:
        print("no picture: matplotlib is not installed. Install it with "
              f"pip install '{DISTRIBUTION}[plot]' (from a checkout: pip install '.[plot]')")
    print(f"try next: dead-band tune {path} --target-ratio 10")
    return EXIT_OK


def _matplotlib_available() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def draw_demo(path: Path, series: Series, kept: Int64Array, dead_band: float, limits: Limits) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    times = series.timestamps
    if times.dtype.kind != "M":
        times = times.astype("datetime64[ms]")
    values = series.values
    kept_times, kept_values = times[kept], values[kept]
    # The band around each kept value, held until the next kept row.
    band_times = np.append(kept_times, times[-1])
    band_values = np.append(kept_values, kept_values[-1])
    qualities, counts = np.unique(series.qualities, return_counts=True)
    unusual = series.qualities != qualities[np.argmax(counts)]

    figure, (whole, zoom) = plt.subplots(2, 1, figsize=(12, 7.5), gridspec_kw={"height_ratios": [1, 1.3]})
    ratio = len(values) / len(kept)
    figure.suptitle(f"Dead-band compression of a machine-temperature series: {len(values):,} readings, "
                    f"{len(kept):,} kept ({ratio:.1f}:1)\n"
                    f"dead band {dead_band:g}, min time {limits.min_time:g} s, max time {limits.max_time:g} s",
                    fontsize=11)

    start = int(np.argmax(unusual)) if unusual.any() else len(values) // 2
    window = slice(max(start - 150, 0), min(start + 250, len(values)))
    low, high = times[window.start], times[window.stop - 1]
    panels = ((whole, "whole series (the box is the detail below)", 1.2),
              (zoom, "detail: a row is kept when it leaves the band around the last kept one, when its quality "
                     "changes, or after max time", 3.5))
    for axes, title, size in panels:
        axes.fill_between(band_times, band_values - dead_band, band_values + dead_band, step="post",
                          color="tab:blue", alpha=0.18, linewidth=0, label=f"dead band (±{dead_band:g})")
        axes.plot(times, values, color="0.4", linewidth=0.6, label="raw readings")
        axes.plot(kept_times, kept_values, "o", color="tab:red", markersize=size, alpha=0.8 if axes is zoom else 0.5,
                  markeredgewidth=0, label="kept rows")
        axes.set_title(title, fontsize=9, loc="left")
        axes.set_ylabel("temperature")
        axes.grid(True, alpha=0.3)
        locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call, unused-ignore]
        axes.xaxis.set_major_locator(locator)
        axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call, unused-ignore]
    whole.set_xlim(times[0], times[-1])
    zoom.set_xlim(low, high)
    shown = values[window]
    margin = dead_band + 0.05 * (np.nanmax(shown) - np.nanmin(shown))
    bottom, top = np.nanmin(shown) - margin, np.nanmax(shown) + margin
    zoom.set_ylim(bottom, top)
    left, right = (float(mdates.date2num(moment)) for moment in (low, high))  # type: ignore[no-untyped-call, unused-ignore]
    whole.add_patch(Rectangle((left, bottom), right - left, top - bottom, fill=False, edgecolor="black",
                              linewidth=0.8))
    flagged = np.flatnonzero(unusual)
    if flagged.size:
        breaks = np.flatnonzero(np.diff(flagged) != 1)
        for first, last in zip(np.r_[flagged[0], flagged[breaks + 1]], np.r_[flagged[breaks], flagged[-1]]):
            for axes in (whole, zoom):
                axes.axvspan(times[first], times[min(last + 1, len(times) - 1)], color="tab:orange", alpha=0.3,
                             linewidth=0, label="quality not good" if first == flagged[0] else None)
    zoom.legend(loc="lower left", fontsize=8, ncols=2)
    figure.tight_layout()
    figure.savefig(path, format="png", dpi=110)
    plt.close(figure)


# ---------------------------------------------------------------------------
# The command line


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, with status 2."""

    def error(self, message: str) -> Any:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _add_limits(parser: argparse.ArgumentParser, *, dead_band_default: str | None, many: bool = False) -> None:
    if many:
        parser.add_argument("--dead-band", type=parse_dead_band_list, default=None, metavar="X[,X...]",
                            help="dead bands to sweep, numbers in the value's units or percentages of the span "
                                 f"(default: {','.join(DEFAULT_SWEEP)})")
    else:
        assert dead_band_default is not None
        parser.add_argument("--dead-band", type=parse_dead_band, default=parse_dead_band(dead_band_default),
                            metavar="X", help="a value change counts when it is more than X, in the value's units, "
                                              f"or X%% of the series' span (default: {dead_band_default})")
    parser.add_argument("--min-time", type=parse_min_time, default=0, metavar="S",
                        help="seconds: a row closer than this to the last kept row is never kept (default: 0)")
    parser.add_argument("--max-time", type=parse_max_time, default=3600, metavar="S",
                        help="seconds: a row further than this from the last kept row is kept (default: 3600; "
                             "inf for none)")


def _add_columns(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--by", metavar="TAG_COLUMN", default=None,
                        help="compress each tag of this column as its own series")
    parser.add_argument("--timestamp-column", default="Timestamp", metavar="NAME", help="(default: Timestamp)")
    parser.add_argument("--value-column", default="Value", metavar="NAME", help="(default: Value)")
    parser.add_argument("--quality-column", default="Quality", metavar="NAME", help="(default: Quality)")
    parser.add_argument("--chunk-size", type=parse_chunk_size, default=DEFAULT_CHUNK_SIZE, metavar="N",
                        help=f"rows read at a time (default: {DEFAULT_CHUNK_SIZE:,})")


def _version() -> str:
    try:
        from importlib.metadata import version

        return version(DISTRIBUTION)
    except Exception:  # not installed as a distribution
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="dead-band", description="Dead-band compression of CSV and Parquet time series exports.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compress = commands.add_parser("compress", help="compress a CSV or Parquet file",
                                   description="Compress a CSV or Parquet file in chunks, in constant memory, "
                                               "and write the kept rows in the same format.")
    compress.add_argument("input", metavar="INPUT", help="a .csv or .parquet file")
    compress.add_argument("-o", "--output", metavar="OUTPUT", default=None,
                          help="where to write the kept rows (default: INPUT's name with .compressed)")
    compress.add_argument("--force", action="store_true", help="replace OUTPUT if it exists")
    _add_limits(compress, dead_band_default="1e-6")
    _add_columns(compress)
    compress.set_defaults(run=run_compress)

    tune = commands.add_parser("tune", help="sweep dead bands and show what each keeps and costs",
                               description="Sweep dead bands over a file and show, for each, the share of rows "
                                           "kept and the error of a step-hold reconstruction from them.")
    tune.add_argument("input", metavar="INPUT", help="a .csv or .parquet file")
    tune.add_argument("--target-ratio", type=parse_target_ratio, default=None, metavar="R",
                      help="rows in per row kept that you want: suggests the smallest dead band that reaches it")
    tune.add_argument("--csv", action="store_true", help="print the table as CSV, numbers in full precision")
    _add_limits(tune, dead_band_default=None, many=True)
    _add_columns(tune)
    tune.set_defaults(run=run_tune)

    demo = commands.add_parser("demo", help="compress the bundled sample series and draw a picture",
                               description="Compress the bundled machine-temperature series and draw a PNG "
                                           "(with matplotlib: pip install 'dead-band-compression[plot]').")
    demo.add_argument("-o", "--output", metavar="PNG", default=DEMO_PICTURE,
                      help=f"where to write the picture (default: {DEMO_PICTURE})")
    demo.add_argument("--force", action="store_true", help="replace the picture if it exists")
    _add_limits(demo, dead_band_default=DEMO_DEAD_BAND)
    demo.set_defaults(run=run_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        result: int = args.run(args)
        return result
    except CliError as exc:
        _report(str(exc))
        return exc.code
    except KeyboardInterrupt:
        _report("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`).
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except MemoryError:
        _report("out of memory: try a smaller --chunk-size")
        return EXIT_FAILURE
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        _report(f"{where}{exc.strerror or exc}")
        return EXIT_FAILURE
    except Exception as exc:  # a fault of this program: still one line, unless asked for the traceback
        if os.environ.get("DEAD_BAND_DEBUG"):
            raise
        _report(f"unexpected {type(exc).__name__}: {_first_line(exc)} (set DEAD_BAND_DEBUG=1 for the traceback)")
        return EXIT_FAILURE


def _report(message: str) -> None:
    with contextlib.suppress(OSError, ValueError):
        sys.stdout.flush()
    print(f"dead-band: error: {message}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())

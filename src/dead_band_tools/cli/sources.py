"""Sources: an input file read in chunks of parsed rows, one class per format behind the `Source` protocol.

A CSV is read as records (see `csv_records`): the native scan finds each
record's bytes, pyarrow types the few fields a run needs.  When pyarrow
refuses a field (a value with spaces around it, a decimal written with an
underscore, a timestamp in a format of its own), the block is read again as
text and parsed by the rules of `fields`, which also name the row at fault.
A Parquet file is read by row groups, ahead on threads of their own where
they are small, and its typed columns are taken as they are where the rules
read them alike.

Only `open_source` looks at the input's format; everything after it asks
the source.
"""
import argparse
import contextlib
import re
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol, Self, TypeVar

import numpy as np
import numpy.typing as npt
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli import tuning
from dead_band_tools.cli.ahead import IndexedAhead, ReadAhead
from dead_band_tools.cli.chunk import Chunk, ValueChunk
from dead_band_tools.cli.common import EXIT_USAGE, CliError, Int64Array, counted, first_line, shown_list
from dead_band_tools.cli.csv_records import CsvRecords, Dialect, RecordBlock
from dead_band_tools.cli.fields import (
    MISSING_WORDS,
    LocalTimes,
    QualityCoder,
    TimestampOptions,
    TimestampParser,
    arrow_tags,
    arrow_to_series,
    epoch_milliseconds,
    parquet_qualities,
    parquet_values,
    parse_qualities,
    parse_values,
    text_series,
    typed_timestamps,
)
from dead_band_tools.cli.inputs import Input
from dead_band_tools.cli.writing import CsvWriter, ParquetWriter
from dead_band_tools.parts import all_cores

T = TypeVar("T")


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
    quality = None if args.no_quality else (args.quality_column or "Quality")
    return ColumnNames(args.timestamp_column, args.value_column or "Value", quality, args.by)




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
    # The decimal mark of the values: "." or ",".
    decimal: str = "."


def csv_options(args: argparse.Namespace) -> CsvOptions:
    """The CSV reading that the command line asks for; a decimal comma that
    is also the field separator is refused, as no field could be told apart."""
    if args.decimal == "," and args.sep == ",":
        raise CliError("--decimal , needs another field separator than the comma: give --sep ; (or the one the "
                       "file uses)", EXIT_USAGE)
    return CsvOptions(Dialect(args.sep), args.max_line_bytes, args.decimal)


class Writer(Protocol):
    """What writes a source's kept rows in its format (see `dead_band_tools.cli.writing`)."""

    def write(self, chunk: Chunk, kept: Int64Array) -> None: ...

    def compact(self, raw: Any, rows: Int64Array) -> Any:
        """Rows `rows` of a chunk's raw records (as the source reads them) as records of their own."""
        ...

    def close(self) -> None: ...


class Source(Protocol):
    """An input read in chunks of at most `chunk_size` rows: a context
    manager that holds the open input."""

    input: Input
    names: ColumnNames
    # The input's format ("csv" or "parquet"), for what is shown of it.
    kind: str
    columns: list[str]
    # The unit of `progress_total` and `progress_done`, as shown.
    progress_unit: str

    def __enter__(self) -> "Source": ...

    def __exit__(self, *exc: object) -> None: ...

    @property
    def path(self) -> str: ...

    def check_columns(self) -> None: ...

    @property
    def timestamp_reading(self) -> str | None: ...

    # -q: no warnings of likely mistakes.
    quiet: bool

    def progress_total(self) -> int | None: ...

    def progress_done(self) -> int: ...

    def chunks(self) -> Iterator[Chunk]:
        """The input's chunks, every used column parsed."""
        ...

    def value_chunks(self) -> Iterator[ValueChunk]:
        """The input's chunks with only the values (and tags) parsed, for a pass that measures spans."""
        ...

    def open_writer(self, target: Path | None, group_rows: int) -> Writer:
        """A writer of kept rows to `target` (standard output when None) in the input's format."""
        ...


def open_source(source: Input, names: ColumnNames, chunk_size: int, *, passes: int = 1,
                csv_options: CsvOptions = CsvOptions(), timestamps: TimestampOptions | None = None) -> Source:
    """The source of the input's format.  With `passes` 2, the input is read
    twice (a first pass measures spans): an input that can be read only
    once is copied to a temporary file first, as it is for Parquet, whose
    reader needs the footer at the end.  `timestamps` None: epoch
    milliseconds by default, naive times as UTC."""
    timestamps = TimestampOptions() if timestamps is None else timestamps
    if source.format.kind == "parquet":
        return ParquetSource(source, names, chunk_size, timestamps)
    return CsvSource(source, names, chunk_size, timestamps, passes=passes, options=csv_options)


class _Source:
    """What a source of either format does alike: the input held open, the
    columns checked, the timestamps' unit and zone applied to each chunk."""

    kind = ""
    progress_unit = "rows"

    def __init__(self, source: Input, names: ColumnNames, chunk_size: int, timestamps: TimestampOptions,
                 spooled: bool) -> None:
        self.input = source
        self.names = names
        self.timestamp_options = timestamps
        self._unit_checked = False
        # One table of quality labels for the whole run, every pass.
        self.quality_coder = QualityCoder()
        # The timestamp parsers of the passes, for what they tell of the order of day and month.
        self.timestamp_parsers: list[TimestampParser] = []
        # -q: no warnings of likely mistakes either.
        self.quiet = False
        self._tags_checked = False
        self.chunk_size = chunk_size
        self.done_rows = 0
        self._exits = contextlib.ExitStack()
        try:
            if spooled:
                source.spool()
            self.columns = self._read_header()
        except BaseException:
            self.close()
            raise

    def _read_header(self) -> list[str]:
        raise NotImplementedError

    def _parsed_chunks(self) -> Iterator[Chunk]:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._exits.close()
        self.input.close()

    @property
    def path(self) -> str:
        return self.input.label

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
        separators = [separator for separator in (";", "\t", "|") if any(separator in name for name in self.columns)]
        if self.kind == "csv" and len(self.columns) == 1 and separators:
            shown = "tab" if separators[0] == "\t" else separators[0]
            told += f"; the header holds {separators[0]!r}: give --sep '{shown}' when it separates the fields"
        return told

    def position(self, name: str) -> int:
        return self.columns.index(name)

    @property
    def timestamp_reading(self) -> str | None:
        """How text dates were read ("day first (20/12/2026 14:05)"), None where they have no day and month."""
        readings = [parser.reading for parser in self.timestamp_parsers if parser.reading is not None]
        return readings[-1] if readings else None

    def chunks(self) -> Iterator[Chunk]:
        """The file's chunks, every column parsed."""
        zone = self.timestamp_options.timezone
        local = None if zone is None else LocalTimes(self.path, self.names.timestamp, zone)
        start = 0
        for chunk in self._parsed_chunks():
            chunk.unit = self.timestamp_options.count if chunk.timestamps.dtype.kind != "M" else "ms"
            self._check_unit(chunk)
            self._check_tags(chunk)
            if local is not None:
                chunk.timestamps = local.to_utc(chunk.timestamps, start)
            start += chunk.rows
            yield chunk

    def warn(self, message: str) -> None:
        if not self.quiet:
            print(f"dead-band: warning: {self.path}: {message}", file=sys.stderr)

    def _tag_candidates(self) -> list[str]:
        """The columns the run does not read that may hold tags, those named like one first."""
        unused = [name for name in self.columns if name not in self.names.required()]
        return sorted(unused, key=lambda name: "tag" not in name.lower())

    def _check_tags(self, chunk: Chunk) -> None:
        """Warn, once, when most of the first rows share their timestamp with
        another row while no tag column is named: a long table of several
        tags read as one series keeps one row per timestamp across them."""
        if self._tags_checked or chunk.rows == 0:
            return
        self._tags_checked = True
        self._check_value_column(chunk)
        if self.names.tag is not None or chunk.rows < 4:
            return
        candidates = self._tag_candidates()
        repeated = chunk.rows - len(np.unique(chunk.timestamps))
        if not candidates or 2 * repeated < chunk.rows:
            return
        self.warn(f"{repeated:,} of the first {chunk.rows:,} rows repeat a timestamp: a table of several tags "
                  f"is read as one series without --by; give --by {candidates[0]} (or the column that names "
                  "the tag) to compress each tag as its own series")

    def _other_numbers(self, chunk: Chunk) -> list[str]:
        """The columns that the run does not read whose first rows are numbers."""
        return []

    def _check_value_column(self, chunk: Chunk) -> None:
        """Warn when a value column other than the default is named while
        other columns hold numbers too: each kept line carries them,
        thinned by the rule of the named column alone (a wide table, one
        column a tag, read as one series)."""
        if self.names.value == "Value" or self.names.tag is not None:
            return
        others = self._other_numbers(chunk)
        if others:
            verb = "holds" if len(others) == 1 else "hold"
            self.warn(f"{counted(len(others), 'other column')} ({shown_list(others)}) {verb} numbers too: the kept "
                      f"lines carry them, thinned by the rule of {self.names.value!r} alone; give each its own "
                      f"run (--value-column {others[0]}), or a long table of tags with --by")

    # Epoch seconds of any date from 1970 to 2054, read as milliseconds,
    # fall in January 1970.
    JANUARY_1970_MS = 31 * 86_400_000

    def _check_unit(self, chunk: Chunk) -> None:
        """Warn, once, when the first numeric timestamps, read in the unit
        given (or the milliseconds nobody chose), all fall in January 1970:
        most likely they count another unit.  Milliseconds chosen are taken
        as meant."""
        if self._unit_checked or chunk.rows == 0:
            return
        self._unit_checked = True
        stamps = chunk.timestamps
        given = self.timestamp_options.unit
        if given == "ms" or stamps.dtype.kind not in "iuf":
            return
        times = epoch_milliseconds(np.array([stamps.min(), stamps.max()]), self.timestamp_options.count)
        if times[0] >= 0 and times[1] < self.JANUARY_1970_MS:
            read = "epoch milliseconds" if given is None else f"--timestamp-unit {given}"
            self.warn(f"the timestamps in column {self.names.timestamp!r}, read as {read}, all fall in January "
                      "1970: give the unit they count, --timestamp-unit s for epoch seconds, excel for spreadsheet "
                      "serial dates such as 46376.5, or us or ns (--timestamp-unit ms keeps milliseconds without "
                      "this warning)")


class CsvSource(_Source):
    """A CSV input (plain or compressed), read as blocks of records."""

    kind = "csv"
    progress_unit = "B"

    def __init__(self, source: Input, names: ColumnNames, chunk_size: int, timestamps: TimestampOptions, *,
                 passes: int = 1, options: CsvOptions = CsvOptions()) -> None:
        self.csv_options = options
        self._records: CsvRecords | None = None
        super().__init__(source, names, chunk_size, timestamps, spooled=passes > 1)

    def _read_header(self) -> list[str]:
        self._records = self._open_records()
        return self._records.read_header()

    def _open_records(self) -> CsvRecords:
        self._exits.close()
        stream = self._exits.enter_context(self.input.open())
        options = self.csv_options
        records = CsvRecords(stream, self.path, options.dialect, options.max_line_bytes)
        # Closed before the stream: its blocks may still be read ahead.
        self._exits.callback(records.close)
        return records

    def _other_numbers(self, chunk: Chunk) -> list[str]:
        assert self._records is not None
        numbers = []
        for name in self._tag_candidates():
            try:
                read = self._records.columns(chunk.raw, {self.position(name): pa.float64()},
                                             null_values=sorted(MISSING_WORDS),
                                             decimal_point=self.csv_options.decimal).column(0)
            except pa.ArrowInvalid:
                continue
            if read.null_count < len(read):
                numbers.append(name)
        return numbers

    @property
    def csv_header(self) -> bytes:
        assert self._records is not None
        return self._records.header_bytes

    def progress_total(self) -> int | None:
        """The size of the whole input in bytes as stored; None when unknown."""
        return self.input.size()

    def progress_done(self) -> int:
        read = self._records.bytes_read() if self._records is not None else None
        return self.input.bytes_read() if read is None else read

    def open_writer(self, target: Path | None, group_rows: int) -> Writer:
        return CsvWriter(target, self.csv_header, self.input.format.codec)

    def _parsed_chunks(self) -> Iterator[Chunk]:
        return self._csv_chunks()

    def value_chunks(self) -> Iterator[ValueChunk]:
        for chunk in self._csv_chunks(values_only=True):
            yield ValueChunk(chunk.rows, chunk.values, chunk.tags)

    def _records_from_start(self) -> CsvRecords:
        records = self._records
        if records is None or records.row or records.gate.closed:
            # A later pass: the input again from its start.
            records = self._records = self._open_records()
            if records.read_header() != self.columns:
                raise CliError(f"{self.path}: the header changed while the file was read")
        return records

    def text_blocks(self, numbers: list[str]) -> Iterator[tuple[Any, Any]]:
        """The input's blocks of at most `chunk_size` records, each as its
        every field's text (a pyarrow table with the header's names) and the
        columns `numbers` read as float64 by pyarrow (None where it refuses
        one of them: the caller reads their text by the rules), for a caller
        that parses many columns (a wide table's)."""
        records = self._records_from_start()
        wanted = {position: pa.string() for position in range(len(self.columns))}
        floats = {self.position(name): pa.float64() for name in numbers}

        def read(block: RecordBlock) -> tuple[Any, Any]:
            try:
                table = records.columns(block, wanted).combine_chunks()
            except pa.ArrowInvalid as exc:
                raise records.refusal(block, exc, wanted) from None
            try:
                typed = records.columns(block, floats, null_values=sorted(MISSING_WORDS),
                                        decimal_point=self.csv_options.decimal).combine_chunks()
                typed = typed.rename_columns(numbers)
            except pa.ArrowInvalid:
                typed = None
            return table.rename_columns(self.columns), typed

        self.done_rows = 0
        with ReadAhead(records.blocks(), read, records.gate.close) as ahead:
            for block, (table, typed) in ahead:
                for begin in range(0, block.rows, self.chunk_size):
                    end = min(begin + self.chunk_size, block.rows)
                    self.done_rows = block.first_row + end
                    if (begin, end) == (0, block.rows):
                        yield table, typed
                    else:
                        yield table.slice(begin, end - begin), \
                            None if typed is None else typed.slice(begin, end - begin)

    def _csv_chunks(self, *, values_only: bool = False) -> Iterator[Chunk]:
        records = self._records_from_start()
        reader = _CsvColumns(self, records, values_only)
        self.done_rows = 0
        # A thread reads, scans and parses (pyarrow on its own threads,
        # without the interpreter lock) the blocks ahead of the one that is
        # compressed and written here; leaving stops the native scan.
        with ReadAhead(records.blocks(), reader.typed, records.gate.close) as ahead:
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


class ParquetSource(_Source):
    """A Parquet input, read by row groups (spooled to a file first when it is a stream)."""

    kind = "parquet"
    progress_unit = "rows"

    def _other_numbers(self, chunk: Chunk) -> list[str]:
        schema = self._parquet.schema_arrow
        return [name for name in self._tag_candidates()
                if pa.types.is_integer(schema.field(name).type) or pa.types.is_floating(schema.field(name).type)]

    def __init__(self, source: Input, names: ColumnNames, chunk_size: int, timestamps: TimestampOptions) -> None:
        self._parquet: Any = None
        super().__init__(source, names, chunk_size, timestamps, spooled=True)

    def _read_header(self) -> list[str]:
        try:
            self._parquet = open_parquet(self.input.seekable_file())
        except (pa.ArrowException, OSError) as exc:
            raise CliError(f"{self.path}: not a readable Parquet file: {first_line(exc)}") from None
        return list(self._parquet.schema_arrow.names)

    @property
    def parquet_file(self) -> Any:
        """The open pyarrow ParquetFile."""
        return self._parquet

    def progress_total(self) -> int | None:
        """The rows of the whole input."""
        return int(self._parquet.metadata.num_rows)

    def progress_done(self) -> int:
        return self.done_rows

    def open_writer(self, target: Path | None, group_rows: int) -> Writer:
        return ParquetWriter(target, self._parquet, group_rows)

    def _parsed_chunks(self) -> Iterator[Chunk]:
        names = self.names
        source = self.path
        kind = self._parquet.schema_arrow.field(names.timestamp).type
        if self.timestamp_options.timezone is not None and pa.types.is_timestamp(kind) and kind.tz is not None:
            raise CliError(f"{source}: column {names.timestamp!r} holds instants of zone {kind.tz}: --timezone "
                           "reads naive local times")
        timestamps = TimestampParser(source, names.timestamp, self.timestamp_options)
        self.timestamp_parsers.append(timestamps)

        def chunk(batch: Any, column: Callable[[str], Any], start: int) -> Chunk:
            stamps = column(names.timestamp)
            typed = typed_timestamps(stamps)
            return Chunk(
                raw=batch,
                rows=batch.num_rows,
                timestamps=typed if typed is not None else timestamps.parse(arrow_to_series(stamps), start),
                values=parquet_values(column(names.value), source, names.value, start),
                qualities=None if names.quality is None else parquet_qualities(column(names.quality), source,
                                                                               names.quality, start,
                                                                               self.quality_coder),
                tags=self._parquet_tags(batch, start),
            )

        yield from self._parquet_read(None, chunk)

    def value_chunks(self) -> Iterator[ValueChunk]:
        names = self.names

        def values_of(batch: Any, column: Callable[[str], Any], start: int) -> ValueChunk:
            return ValueChunk(rows=batch.num_rows, values=parquet_values(column(names.value), self.path, names.value,
                                                                         start),
                              tags=self._parquet_tags(batch, start))

        yield from self._parquet_read([names.value] + ([names.tag] if names.tag else []), values_of)

    def batches(self) -> Iterator[Any]:
        """The file's record batches of at most `chunk_size` rows, every column, in file order."""
        yield from self._parquet_read(None, lambda batch, column, start: batch)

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

    def _parquet_batches(self, columns: list[str] | None) -> Iterator[Any]:
        """The file's record batches of at most `chunk_size` rows, in file order."""
        metadata = self._parquet.metadata
        readers = tuning.TAGGED_ROW_GROUP_READERS if self.names.tag else tuning.ROW_GROUP_READERS
        workers = min(readers, all_cores())
        groups = metadata.num_row_groups
        dictionary = self._tag_dictionary()
        # Only a regular file can be opened by each worker on its own.
        if self.input.regular and workers > 1 and groups > 1 \
                and all(metadata.row_group(i).total_byte_size <= tuning.AHEAD_GROUP_BYTES for i in range(groups)):
            with IndexedAhead(groups, self._row_group_reader(columns), self._group_file(metadata, dictionary),
                              workers) as ahead:
                for table in ahead:
                    yield from table.to_batches(max_chunksize=self.chunk_size)
            return
        reader = self._parquet
        if dictionary:
            reader = open_parquet(self.input.seekable_file(), metadata=metadata, read_dictionary=dictionary)
        yield from reader.iter_batches(batch_size=self.chunk_size, columns=columns, use_pandas_metadata=False)

    def _group_file(self, metadata: Any, dictionary: list[str]) -> Callable[[], Any]:
        """Opens the file for one reading thread, sharing the footer already
        read: each parsing its own would cost some 5 MB a thousand row groups."""
        path = self.input.path
        return lambda: open_parquet(path, metadata=metadata, read_dictionary=dictionary or None)

    @staticmethod
    def _row_group_reader(columns: list[str] | None) -> Callable[[Any, int], Any]:
        def read(parquet_file: Any, index: int) -> Any:
            return parquet_file.read_row_group(index, columns=columns, use_threads=False, use_pandas_metadata=False)
        return read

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

class _CsvColumns:
    """The used fields of CSV record blocks, typed.

    pyarrow types them when it reads them exactly as the rules would: the
    values as float64 (pandas' missing-value words as NaN), the qualities
    as int64, the timestamps, once the first block showed their format, as
    timestamps (with or without an offset) or int64 epoch milliseconds.
    Any field it refuses sends the block to the rules, as text.
    """

    def __init__(self, source: "CsvSource", records: CsvRecords, values_only: bool) -> None:
        names = source.names
        self.source = source.path
        self.names = names
        self.records = records
        self.values_only = values_only
        self.qualities = source.quality_coder
        self.decimal = source.csv_options.decimal
        self.timestamps = TimestampParser(source.path, names.timestamp, source.timestamp_options)
        source.timestamp_parsers.append(self.timestamps)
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
        if self.qualities.kind == "labels":
            # Labels are compared as the text they are, "07" apart from "7".
            types[self.positions["quality"]] = pa.string()
        candidates = self.timestamp_types if not self.values_only else []
        for kind in [*candidates, None]:
            if kind is not None:
                types[self.positions["timestamp"]] = kind
            try:
                table = self.records.columns(block, types, null_values=sorted(MISSING_WORDS),
                                             decimal_point=self.decimal)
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
            qualities=self._typed_qualities(column, start),
            tags=self._tags(column, start),
        )

    def _typed_qualities(self, column: Any, start: int) -> Int64Array | None:
        if self.values_only or self.names.quality is None:
            return None
        qualities = column("quality")
        if pa.types.is_integer(qualities.type):
            return self.qualities.integers(np.asarray(qualities.to_numpy(zero_copy_only=False), dtype=np.int64))
        return parse_qualities(text_series(qualities), self.source, self.names.quality, start, self.qualities)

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
        values = parse_values(text_series(column("value")), self.source, names.value, start, self.decimal)
        if self.values_only:
            return Chunk(block, block.rows, np.empty(0, np.int64), values, None, self._tags(column, start))
        return Chunk(
            raw=block,
            rows=block.rows,
            timestamps=self.timestamps.parse(text_series(column("timestamp")), start),
            values=values,
            qualities=None if names.quality is None else parse_qualities(text_series(column("quality")),
                                                                         self.source, names.quality, start,
                                                                         self.qualities),
            tags=self._tags(column, start),
        )


_FAILED_COLUMN = re.compile(r"In CSV column #(\d+)")


def _failed_column(exc: Exception) -> int | None:
    """The position of the column whose conversion pyarrow refused, if it says."""
    found = _FAILED_COLUMN.search(str(exc))
    return int(found.group(1)) if found else None

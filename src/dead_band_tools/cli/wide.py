"""A wide export on the command line: every column a tag, reshaped chunk by chunk to long readings.

A wide table (``Timestamp,TIC-101,FIC-102,...``) has one column per tag;
its columns are read as `dead_band_tools.compress_wide` reads them: every
column but the timestamp and the kept ones (``--keep-column``) is a tag,
the column of a tag's name and the quality suffix after it is that tag's
quality, and an empty cell (or a missing-value word) is no reading of that
tag at that row.  Where only some tags have a quality column, the others
have one constant quality, and in the long form an empty Quality field.

`WideReadings` reads the source's chunks with every column (the text of a
CSV's fields, a Parquet file's batches), parses the timestamps, the values
of every tag and their qualities, and gives each chunk's readings as long
rows, row by row and within a row in column order, each coded by its tag's
position among the tags: the selection's codes are the tags' positions, the
same in every chunk.  Each long chunk's raw records (`LongRows`) are the
chunk's cells and, for each reading, its row and tag, from which the
writers of this module write the long form (``Tag,Timestamp,Value
[,Quality]``) or the wide rows again, the cells of the tags that do not
keep a row left empty.  Memory stays that of a few chunks.
"""
import argparse
import csv
import io
from collections.abc import Generator, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
import pyarrow.csv as pacsv  # type: ignore[import-untyped, unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli.chunk import Chunk, ValueChunk
from dead_band_tools.cli.common import CliError, FloatArray, Int64Array, shown_list
from dead_band_tools.cli.csv_records import Dialect
from dead_band_tools.cli.fields import (
    LocalTimes,
    QualityCoder,
    TimestampParser,
    parquet_qualities,
    parquet_values,
    parse_qualities,
    parse_values,
    text_series,
    typed_timestamps,
)
from dead_band_tools.cli.sources import ColumnNames, CsvSource, ParquetSource, Source
from dead_band_tools.cli.tag_coding import Coded
from dead_band_tools.cli.writing import _sink, _take
from dead_band_tools.parts import wide_columns

DEFAULT_QUALITY_SUFFIX = " Quality"
# The long form's columns, as compress_wide names them.
TAG, TIMESTAMP, VALUE, QUALITY = "Tag", "Timestamp", "Value", "Quality"


@dataclass(frozen=True)
class WideColumns:
    """The columns of a wide table: the tags in order, the quality column of each tag that has one."""

    timestamp: str
    tags: list[str]
    qualities: dict[str, str]
    keep: list[str]


def wide_layout(source: Source, args: argparse.Namespace, limited: Iterable[str]) -> WideColumns:
    """The wide columns of the source's header as the command line names them, refused where
    `compress_wide` refuses them; `limited`: the tags of the limits file, each a tag column."""
    columns = source.columns
    twice = sorted({name for name in columns if columns.count(name) > 1})
    if twice:
        raise CliError(f"{source.path}: {shown_list(twice)} is the name of more than one column: which tag is "
                       "which is ambiguous; rename them")
    suffix = None if args.no_quality else (DEFAULT_QUALITY_SUFFIX if args.quality_suffix is None
                                           else args.quality_suffix)
    absent = [name for name in [args.timestamp_column, *args.keep_column] if name not in columns]
    if absent:
        option = "--timestamp-column" if args.timestamp_column in absent else "--keep-column"
        raise CliError(f"{source.path}: missing column {shown_list(absent)} (columns found: "
                       f"{shown_list(columns)}); name it with {option}")
    tags, qualities = wide_columns(columns, args.timestamp_column, args.keep_column, suffix)
    names = [str(tag) for tag in tags]
    if not names:
        raise CliError(f"{source.path}: no tag column: every column is the timestamp, a --keep-column one or a "
                       "tag's quality")
    unknown = [tag for tag in limited if tag not in names]
    if unknown:
        raise CliError(f"{args.limits}: limits of {shown_list(unknown[:5])}, which are not tag columns of "
                       f"{source.path} (tags: {shown_list(names[:5])}{', ...' if len(names) > 5 else ''})")
    return WideColumns(args.timestamp_column, names, {str(tag): str(name) for tag, name in qualities.items()},
                       list(args.keep_column))


@dataclass
class LongRows:
    """The raw records of a chunk of long readings: `cells`, the wide chunk's columns (text of a CSV's
    fields, or a Parquet batch), and for each reading its row of `cells` and its tag's position."""

    cells: Any
    rows: Int64Array
    codes: Int64Array


class WideReadings:
    """The readings of a wide source as long chunks coded by tag position (see the module's text)."""

    def __init__(self, source: CsvSource | ParquetSource, columns: WideColumns, decimal: str = ".") -> None:
        self.source = source
        self.columns = columns
        self.decimal = decimal
        # A coder of each quality column: each compares its own qualities only.
        self.coders = {tag: QualityCoder() for tag in columns.qualities}
        self.readings = 0
        self.rows = 0

    @property
    def has_quality(self) -> bool:
        return bool(self.columns.qualities)

    def _cells(self) -> Iterator[tuple[Any, Any, int]]:
        """Each chunk's cells, its tags' columns typed (None where the rules read them) and its first row."""
        source = self.source
        start = 0
        if isinstance(source, CsvSource):
            for table, typed in source.text_blocks(self.columns.tags):
                yield table, typed, start
                start += table.num_rows
            return
        assert isinstance(source, ParquetSource)
        for batch in source.batches():
            yield batch, None, start
            start += batch.num_rows

    def _column(self, cells: Any, name: str) -> Any:
        found = cells.column(cells.schema.get_field_index(name))
        return found.combine_chunks() if isinstance(found, pa.ChunkedArray) else found

    def _values(self, cells: Any, name: str, start: int) -> FloatArray:
        column = self._column(cells, name)
        if isinstance(self.source, CsvSource):
            return parse_values(text_series(column), self.source.path, name, start, self.decimal)
        return parquet_values(column, self.source.path, name, start)

    def _qualities(self, cells: Any, tag: str, present: npt.NDArray[np.bool_], start: int) -> Int64Array:
        """The qualities of a tag's readings; a quality beside no reading (an empty cell) is not read.  A tag
        without a quality column has one constant quality."""
        if not present.any() or tag not in self.columns.qualities:
            return np.zeros(len(present), dtype=np.int64)
        name = self.columns.qualities[tag]
        column = self._column(cells, name)
        if not present.all():
            column = pc.if_else(pa.array(present), column, column[int(np.argmax(present))])
        if isinstance(self.source, CsvSource):
            return parse_qualities(text_series(column), self.source.path, name, start, self.coders[tag])
        return parquet_qualities(column, self.source.path, name, start, self.coders[tag])

    def _timestamps(self, cells: Any, parser: TimestampParser, start: int) -> npt.NDArray[Any]:
        column = self._column(cells, self.columns.timestamp)
        if isinstance(self.source, CsvSource):
            return parser.parse_text_array(column, start)
        typed = typed_timestamps(column)
        if typed is not None:
            return typed
        from dead_band_tools.cli.fields import arrow_to_series

        return parser.parse(arrow_to_series(column), start)

    def _wide_values(self, cells: Any, typed: Any, start: int) -> FloatArray:
        """The values of every tag as a (rows, tags) array, NaN where a cell is empty."""
        rows = cells.num_rows
        values = np.empty((rows, len(self.columns.tags)), dtype=np.float64)
        if typed is not None:
            for position in range(len(self.columns.tags)):
                values[:, position] = typed.column(position).to_numpy(zero_copy_only=False)
            return values
        for position, tag in enumerate(self.columns.tags):
            try:
                values[:, position] = self._values(cells, tag, start)
            except CliError as exc:
                raise CliError(f"{exc}; with --wide every column but the timestamp is a tag of numbers: name "
                               f"{tag!r} with --keep-column to carry it along", exc.code) from None
        return values

    def chunks(self) -> Generator[tuple[Chunk, Coded], None, None]:
        """Each chunk's readings as long rows, with their codes (the tags, all of them, come with the first)."""
        source = self.source
        options = source.timestamp_options
        parser = TimestampParser(source.path, self.columns.timestamp, options)
        source.timestamp_parsers.append(parser)
        zone = options.timezone
        local = None if zone is None else LocalTimes(source.path, self.columns.timestamp, zone)
        tags = len(self.columns.tags)
        first = True
        self.readings = self.rows = 0
        for cells, typed, start in self._cells():
            stamps = self._timestamps(cells, parser, start)
            if local is not None:
                stamps = local.to_utc(stamps, start)
            values = self._wide_values(cells, typed, start)
            present = ~np.isnan(values)
            flat = np.flatnonzero(present.ravel())
            rows, codes = np.divmod(flat, tags)
            qualities = None
            if self.has_quality:
                matrix = np.empty(values.shape, dtype=np.int64)
                for position, tag in enumerate(self.columns.tags):
                    matrix[:, position] = self._qualities(cells, tag, present[:, position], start)
                qualities = matrix.ravel()[flat]
            chunk = Chunk(raw=LongRows(cells, rows, codes), rows=len(flat), timestamps=stamps[rows],
                          values=values.ravel()[flat], qualities=qualities, tags=codes,
                          unit=options.count if stamps.dtype.kind != "M" else "ms")
            if len(flat):
                source._check_unit(chunk)  # noqa: SLF001 - the source's own warning, once per run
            self.rows += cells.num_rows
            self.readings += len(flat)
            yield chunk, (codes, list(self.columns.tags) if first else [])
            first = False

    def value_chunks(self) -> Iterator[ValueChunk]:
        """The readings' values and tags, for a pass that measures the spans."""
        names = np.array(self.columns.tags, dtype=object)
        tags = len(self.columns.tags)
        for cells, typed, start in self._cells():
            values = self._wide_values(cells, typed, start)
            flat = np.flatnonzero(~np.isnan(values).ravel())
            yield ValueChunk(len(flat), values.ravel()[flat], pa.array(names[flat % tags], type=pa.string()))

    # What measure_spans asks of a source.
    def progress_total(self) -> int | None:
        return self.source.progress_total()

    def progress_done(self) -> int:
        return self.source.progress_done()

    @property
    def progress_unit(self) -> str:
        return self.source.progress_unit


def write_text_rows(stream: Any, columns: list[Any], dialect: Dialect) -> None:
    """Lines of text fields (null: an empty field), each field as it is, quoted only where it holds the
    separator, the quote or a line break, as the input's dialect quotes."""
    names = [f"f{position}" for position in range(len(columns))]
    table = pa.table(list(columns), names=names)
    written = pa.BufferOutputStream()
    try:
        pacsv.write_csv(table, written, pacsv.WriteOptions(include_header=False, delimiter=dialect.separator,
                                                           quoting_style="none"))
    except pa.ArrowInvalid:
        pass
    else:
        stream.write(written.getvalue())
        return
    # A field that needs quotes: the lines written one by one.
    out = io.StringIO()
    writer = csv.writer(out, delimiter=dialect.separator, quotechar=dialect.quote, lineterminator="\n")
    lists = [column.to_pylist() for column in table.columns]
    for fields in zip(*lists):
        writer.writerow(["" if field is None else field for field in fields])
    stream.write(out.getvalue().encode("utf-8"))


class TaggedReadings:
    """A wide source as a long one of tags (`Tag` its tag column's name), for a reader of chunks with their
    tags as text, as `tune` reads a long file by tag: the readings of `WideReadings`, each with its tag's
    name."""

    def __init__(self, readings: WideReadings) -> None:
        self.readings = readings
        source = readings.source
        self.input = source.input
        self.kind = source.kind
        self.columns = source.columns
        self.progress_unit = source.progress_unit
        self.names = ColumnNames(readings.columns.timestamp, VALUE, QUALITY if readings.has_quality else None, TAG)
        self.quiet = source.quiet
        self._names = np.array(readings.columns.tags, dtype=object)

    @property
    def path(self) -> str:
        return self.readings.source.path

    @property
    def timestamp_reading(self) -> str | None:
        return self.readings.source.timestamp_reading

    def chunks(self) -> Iterator[Chunk]:
        for chunk, (codes, _) in self.readings.chunks():
            chunk.tags = pa.array(self._names[codes], type=pa.string())
            yield chunk

    def value_chunks(self) -> Iterator[ValueChunk]:
        return self.readings.value_chunks()

    def progress_total(self) -> int | None:
        return self.readings.progress_total()

    def progress_done(self) -> int:
        return self.readings.progress_done()


def _compact(raw: LongRows, rows: Int64Array) -> LongRows:
    """Readings `rows` of `raw` with the cells of their rows alone, for a caller that holds them a while."""
    shown, inverse = np.unique(raw.rows[rows], return_inverse=True)
    cells = raw.cells
    taken = _take(cells, shown) if isinstance(cells, pa.RecordBatch) else cells.take(pa.array(shown))
    return LongRows(taken, inverse.astype(np.int64), raw.codes[rows])


def _gathered(cells: Any, names: Sequence[str | None], rows: Int64Array, codes: Int64Array) -> Any:
    """The cell of column `names[code]` at each row (null for None): one column of the readings."""
    arrays = []
    for name in names:
        if name is None:
            continue
        found = cells.column(cells.schema.get_field_index(name))
        arrays.append(found.combine_chunks() if isinstance(found, pa.ChunkedArray) else found)
    if None in names:
        nulls = pa.nulls(cells.num_rows, arrays[0].type)
        given = iter(arrays)
        arrays = [nulls if name is None else next(given) for name in names]
    kinds = {array.type for array in arrays}
    if len(kinds) > 1:
        # Columns of several types (int64 and double, say) meet in the type that holds them all.
        common = pa.unify_schemas([pa.schema([pa.field("c", kind)]) for kind in kinds],
                                  promote_options="permissive").field("c").type
        arrays = [array.cast(common) for array in arrays]
    return pa.concat_arrays(arrays).take(pa.array(codes * cells.num_rows + rows))


class _TableWriter:
    """What the two output shapes share: a CSV with the input's separator (compressed with `codec`, as the
    output's name tells) written a chunk at a time, or a Parquet file written in row groups of about
    `group_rows` rows."""

    def __init__(self, target: Path | None, source: Source, header: list[str], group_rows: int,
                 codec: str | None) -> None:
        self.parquet: Any = None
        self.options: Dialect | None = None
        self.pending: list[Any] = []
        self.pending_rows = 0
        self.group_rows = max(group_rows, 1)
        sink = _sink(target)
        if isinstance(source, CsvSource):
            self.stream = pa.CompressedOutputStream(sink, codec) if codec is not None else sink
            self.options = source.csv_options.dialect
            write_text_rows(self.stream, [pa.array([name]) for name in header], self.options)
        else:
            self.stream = sink

    def _add(self, table: Any) -> None:
        """One chunk's kept rows: written as text at once, or gathered into the next row group."""
        if self.options is not None:
            write_text_rows(self.stream, table.columns, self.options)
            return
        if self.parquet is None:
            self.parquet = pq.ParquetWriter(self.stream, table.schema, write_page_checksum=True)
        self.pending.append(table)
        self.pending_rows += table.num_rows
        if self.pending_rows >= self.group_rows:
            self._flush()

    def _flush(self) -> None:
        if self.pending:
            self.parquet.write_table(pa.concat_tables(self.pending))
        self.pending, self.pending_rows = [], 0

    def _empty_schema(self) -> Any:
        """The Parquet schema of an output without a kept reading."""
        raise NotImplementedError

    compact = staticmethod(_compact)

    def close(self) -> None:
        if self.options is not None:
            self.stream.close()
            return
        if self.parquet is None:
            self.parquet = pq.ParquetWriter(self.stream, self._empty_schema(), write_page_checksum=True)
        self._flush()
        self.parquet.close()


class LongWriter(_TableWriter):
    """The kept readings as a long table, Tag, Timestamp, Value[, Quality]: a CSV with the input's
    separator and every field as the input wrote it, or a Parquet file of the input's column types."""

    def __init__(self, target: Path | None, source: Source, columns: WideColumns, group_rows: int,
                 codec: str | None = None) -> None:
        self.columns = columns
        self.tags = pa.array(columns.tags, type=pa.string())
        # The Quality field of a tag without a quality column is empty (null).
        self.quality_columns = [columns.qualities.get(tag) for tag in columns.tags] if columns.qualities else None
        self.source = source
        header = [TAG, TIMESTAMP, VALUE] + ([QUALITY] if self.quality_columns else [])
        super().__init__(target, source, header, group_rows, codec)

    def _table(self, raw: LongRows, kept: Int64Array) -> Any:
        rows, codes = raw.rows[kept], raw.codes[kept]
        cells = raw.cells
        stamps = cells.column(cells.schema.get_field_index(self.columns.timestamp))
        table = {TAG: self.tags.take(pa.array(codes)), TIMESTAMP: stamps.take(pa.array(rows)),
                 VALUE: _gathered(cells, self.columns.tags, rows, codes)}
        if self.quality_columns:
            table[QUALITY] = _gathered(cells, self.quality_columns, rows, codes)
        return pa.table(table)

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if len(kept):
            self._add(self._table(chunk.raw, kept))

    def _empty_schema(self) -> Any:
        none = np.zeros(0, np.int64)
        return self._table(LongRows(_empty_cells(self.source), none, none), none).schema


def _empty_cells(source: Source) -> Any:
    assert isinstance(source, ParquetSource)
    return source.parquet_file.schema_arrow.empty_table()


class WideWriter(_TableWriter):
    """The rows where any tag keeps its reading, in the input's wide shape: every column as the input has
    it, but the cells (and quality cells) of the tags that do not keep that row empty (null in Parquet,
    whose schema is kept)."""

    def __init__(self, target: Path | None, source: Source, columns: WideColumns, group_rows: int,
                 codec: str | None = None) -> None:
        self.columns = columns
        self.names = list(source.columns)
        self.cleared = [(columns.tags.index(tag), [tag] + ([columns.qualities[tag]] if tag in columns.qualities
                                                           else []))
                        for tag in columns.tags]
        super().__init__(target, source, self.names, group_rows, codec)
        if self.options is None:
            assert isinstance(source, ParquetSource)
            self.schema = pa.schema([field.with_nullable(True) for field in source.parquet_file.schema_arrow])

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if not len(kept):
            return
        raw: LongRows = chunk.raw
        rows, codes = raw.rows[kept], raw.codes[kept]
        shown, where = np.unique(rows, return_inverse=True)
        keeps = np.zeros((len(shown), len(self.columns.tags)), dtype=bool)
        keeps[where, codes] = True
        cells = raw.cells
        taken = _take(cells, shown) if isinstance(cells, pa.RecordBatch) else cells.take(pa.array(shown))
        arrays = {name: taken.column(taken.schema.get_field_index(name)) for name in self.names}
        for position, names in self.cleared:
            mask = pa.array(keeps[:, position])
            for name in names:
                column = arrays[name]
                arrays[name] = pc.if_else(mask, column, pa.scalar(None, type=column.type))
        columns = [arrays[name] for name in self.names]
        self._add(pa.Table.from_arrays(columns, schema=self.schema) if self.options is None
                  else pa.Table.from_arrays(columns, names=self.names))

    def _empty_schema(self) -> Any:
        return self.schema

"""Conversion: the kept rows written in the other format than the input's.

A CSV's kept records become Parquet rows: the fields typed as pyarrow's CSV
reader types them, from the kept rows of the first chunk that keeps any
(a column with no value there is written as text), the later chunks read
with those types, so that one file has one schema; a later field that
does not fit its column's type is refused, naming the column.  Only an
empty field is a missing value; every other word ("NaN", "NA") is read
as it stands.  The timestamp column holds the timestamps as the run read
them, as a UTC timestamp.

A Parquet file's kept rows become CSV lines as pyarrow's CSV writer
writes them, with a header of the file's column names.
"""
import io
import re
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.csv as pacsv  # type: ignore[import-untyped, unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli.chunk import Chunk, measured_times
from dead_band_tools.cli.common import CliError, Int64Array, first_line
from dead_band_tools.cli.csv_records import Dialect, copy_kept
from dead_band_tools.cli.inputs import FileFormat
from dead_band_tools.cli.writing import CsvWriter, ParquetWriter, _sink, _take

FORMAT_NAMES = {"csv": "CSV", "parquet": "Parquet"}


def converted_from(source_kind: str, output: FileFormat) -> str | None:
    """What the summary says of a converted output ("converted from CSV"), or None when the formats agree."""
    if output.kind == source_kind:
        return None
    return f"converted from {FORMAT_NAMES[source_kind]}"


def _arrow_timestamps(chunk: Chunk, kept: Int64Array) -> Any:
    """The kept rows' timestamps as a pyarrow UTC timestamp array."""
    stamps = chunk.timestamps[kept]
    if stamps.dtype.kind == "M":
        unit = np.datetime_data(stamps.dtype)[0]
        return pa.array(stamps).cast(pa.timestamp(unit if unit in ("s", "ms", "us", "ns") else "ns", tz="UTC"))
    if stamps.dtype.kind in "iu":
        return pa.array(stamps.astype(np.int64)).cast(pa.timestamp(chunk.unit, tz="UTC"))
    picked = Chunk(raw=None, rows=len(kept), timestamps=stamps, values=chunk.values[:0], qualities=None, tags=None,
                   unit=chunk.unit)
    return pa.array(measured_times(picked)).cast(pa.timestamp("ns", tz="UTC"))


class CsvToParquetWriter:
    """The kept records of a CSV written as the rows of a Parquet file, in
    row groups of about `group_rows` rows."""

    def __init__(self, target: Path | None, name: str, header: bytes, dialect: Dialect, timestamp: str,
                 group_rows: int) -> None:
        self.name = name
        self.header = header
        self.timestamp = timestamp
        self.parse_options = pacsv.ParseOptions(delimiter=dialect.separator, quote_char=dialect.quote)
        self.sink = _sink(target)
        self.group_rows = max(group_rows, 1)
        self.schema: Any = None
        self.writer: Any = None
        self.pending: list[Any] = []
        self.pending_rows = 0

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if not len(kept):
            return
        table = self._typed(copy_kept(chunk.raw, kept))
        position = table.schema.get_field_index(self.timestamp)
        stamps = _arrow_timestamps(chunk, kept)
        table = table.set_column(position, pa.field(self.timestamp, stamps.type), stamps)
        if self.writer is None:
            self._open(table.schema)
        elif table.schema != self.schema:
            table = table.cast(self.schema)
        self.pending.append(table)
        self.pending_rows += table.num_rows
        if self.pending_rows >= self.group_rows:
            self._flush()

    def _typed(self, records: bytes) -> Any:
        """The records read by pyarrow with the header's names, typed as the
        file's first kept rows were (inferred, for those rows themselves)."""
        types = {self.timestamp: pa.string()}
        if self.schema is not None:
            types = {field.name: field.type for field in self.schema if field.name != self.timestamp} | types
        options = pacsv.ConvertOptions(column_types=types, null_values=[""], strings_can_be_null=False,
                                       quoted_strings_can_be_null=False)
        try:
            table = pacsv.read_csv(io.BytesIO(self.header + records), parse_options=self.parse_options,
                                   convert_options=options)
        except pa.ArrowInvalid as exc:
            raise CliError(f"{self.name}: cannot convert to Parquet: {self._told(exc)}: write the output as "
                           "CSV, or make the column's fields one type") from None
        if self.schema is None:
            # A column with no value in the first rows is text.
            table = table.cast(pa.schema([field.with_type(pa.string()) if pa.types.is_null(field.type) else field
                                          for field in table.schema]))
        return table

    def _told(self, exc: Exception) -> str:
        """What pyarrow's refusal of a field says, with the column's name."""
        found = re.search(r"column #(\d+): CSV conversion error to (\S+): invalid value '(.*)'", str(exc))
        if found is None or self.schema is None or int(found[1]) >= len(self.schema):
            return first_line(exc)
        name = self.schema.field(int(found[1])).name
        return (f"column {name!r} is {found[2]} by its first kept rows, and a later kept row holds "
                f"{found[3]!r}")

    def _open(self, schema: Any) -> None:
        self.schema = schema
        self.writer = pq.ParquetWriter(self.sink, schema, compression="snappy", write_page_checksum=True)

    def _flush(self) -> None:
        pending, self.pending, self.pending_rows = self.pending, [], 0
        if pending:
            self.writer.write_table(pa.concat_tables(pending))

    @staticmethod
    def compact(block: Any, rows: Int64Array) -> Any:
        return CsvWriter.compact(block, rows)

    def close(self) -> None:
        if self.writer is None:
            # No row kept: the header's columns, as text beside the timestamp.
            empty = pacsv.read_csv(io.BytesIO(self.header), parse_options=self.parse_options)
            self._open(pa.schema([pa.field(name, pa.timestamp("ms", tz="UTC") if name == self.timestamp
                                           else pa.string()) for name in empty.column_names]))
        self._flush()
        self.writer.close()
        self.sink.close()


class ParquetToCsvWriter:
    """The kept rows of a Parquet file written as CSV lines (compressed with
    `codec` when given) under a header of its column names."""

    def __init__(self, target: Path | None, parquet_file: Any, codec: str | None) -> None:
        sink = _sink(target)
        self.sink = sink
        self.stream = pa.CompressedOutputStream(sink, codec) if codec is not None else sink
        schema = parquet_file.schema_arrow
        # The CSV writer takes no dictionary columns: their values are written.
        self.schema = pa.schema([field.with_type(field.type.value_type) if pa.types.is_dictionary(field.type)
                                 else field for field in schema])
        self.writer = pacsv.CSVWriter(self.stream, self.schema)

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if len(kept):
            self.writer.write_batch(_take(chunk.raw, kept, self.schema))

    @staticmethod
    def compact(batch: Any, rows: Int64Array) -> Any:
        return ParquetWriter.compact(batch, rows)

    def close(self) -> None:
        self.writer.close()
        self.stream.close()

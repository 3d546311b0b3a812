"""Writing: a temporary file beside the output, renamed at the end."""
import contextlib
import csv
import os
import tempfile
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO

from dead_band_tools.cli.common import CliError, Int64Array
from dead_band_tools.cli.reading import Chunk, Source, import_pyarrow


def check_output(output: Path, inputs: Sequence[Path], force: bool) -> None:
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
        _, pq = import_pyarrow()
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
        pa, _ = import_pyarrow()
        if self.pending:
            self.writer.write_table(pa.Table.from_batches(self.pending, schema=self.schema))
        self.pending = []
        self.pending_rows = 0

    def close(self) -> None:
        self._flush()
        self.writer.close()


def open_writer(path: Path, source: Source, group_rows: int) -> CsvWriter | ParquetWriter:
    """A writer of `source`'s retained rows to `path`, in the source's format."""
    if source.kind == "csv":
        return CsvWriter(path, source.columns)
    return ParquetWriter(path, source.parquet_file, group_rows)

"""Writing: a temporary file beside the output, renamed at the end; or standard output.

The temporary file takes the mode of the file it replaces (a new one gets
the usual mode under the umask) and is flushed to the disk before the
rename, so that the output is either the old file or the whole new one.
Through a symlink, the file it names is replaced and the symlink stays.
An existing FIFO or device is written into as standard output is, with no
temporary and no rename.  A write error is reported as the first one met,
with the output's name.
"""
import collections
import contextlib
import dataclasses
import os
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli import tuning
from dead_band_tools.cli.ahead import WriteBehind
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import CliError, Int64Array, first_line
from dead_band_tools.cli.csv_records import RecordBlock, copy_kept
from dead_band_tools.cli.stopping import StopsDeferred, result_of

if TYPE_CHECKING:
    from dead_band_tools.cli.sources import Source, Writer

STANDARD_STREAM = "-"


def written_in_place(path: Path) -> bool:
    """Whether `path` is written into as it is, with no temporary and no
    rename: an existing node that, after symlinks, is neither a regular file
    nor a folder (a FIFO, a device such as /dev/null)."""
    try:
        mode = path.stat().st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def replaced_file(path: Path) -> Path:
    """The file that the rename of a new `path` replaces: the one a symlink
    names, so that the symlink stays; else `path` itself (a dangling
    symlink included)."""
    if path.is_symlink() and path.exists():
        return Path(os.path.realpath(path))
    return path


def _holds_data(path: Path) -> bool:
    """Whether writing `path` replaces data that it keeps, and so needs
    --force: an existing file (a symlink to one, or a dangling symlink) or a
    block device.  A FIFO or a character device keeps nothing: writing into
    it is what naming it asks, as for cp and sort -o."""
    if not os.path.lexists(path):
        return False
    try:
        mode = path.stat().st_mode
    except OSError:
        return True
    return stat.S_ISREG(mode) or stat.S_ISBLK(mode)


def same_file(path: Path, other: Path) -> bool:
    """Whether the two paths name one file: the same path once resolved, or
    the same file where both exist (hard links, bind mounts)."""
    if path.resolve() == other.resolve():
        return True
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


def check_output(output: Path, inputs: Sequence[Path], force: bool, *, option: str = "-o",
                 role: str = "the output") -> None:
    """Refuses, before any work, an output path (`role`, given with
    `option`) that would replace an input, names a folder, replaces an
    existing file without --force, or lies in no folder."""
    if any(same_file(output, path) for path in inputs):
        raise CliError(f"{output}: {role} would replace the input: choose another {option} path")
    if output.is_dir():
        raise CliError(f"{output}: is a directory: give a file name with {option}")
    if _holds_data(output) and not force:
        raise CliError(f"{output}: already exists: use --force to replace it, or {option} for another name")
    if not replaced_file(output).parent.is_dir():
        raise CliError(f"{output.parent}: no such directory for {option} {output.name}")


def is_standard_output(path: Path) -> bool:
    """Whether `path` names the file that standard output writes to."""
    try:
        return os.path.samestat(path.stat(), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):
        return False


def _mode_for(replaced: Path, force: bool) -> int:
    """The mode of the file `replaced`, or the usual one under the umask."""
    if force:
        with contextlib.suppress(FileNotFoundError):
            return stat.S_IMODE(replaced.stat().st_mode)
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def _flush_to_disk(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


@dataclasses.dataclass(frozen=True)
class _Temporary:
    """A temporary file beside `replaced`, to become the output `output`."""
    output: Path
    replaced: Path
    path: Path


def _temporary_for(output: Path) -> _Temporary:
    replaced = replaced_file(output)
    try:
        handle, name = tempfile.mkstemp(prefix=f".{replaced.name}.", suffix=".part", dir=replaced.parent)
    except OSError as exc:
        raise CliError(f"{replaced.parent}: cannot write here: {exc.strerror}") from None
    os.close(handle)
    return _Temporary(output, replaced, Path(name))


def _finish(temporary: _Temporary, force: bool) -> None:
    """The temporary with the output's mode, flushed to the disk."""
    try:
        os.chmod(temporary.path, _mode_for(temporary.replaced, force))
        _flush_to_disk(temporary.path)
    except OSError as exc:
        raise CliError(f"{temporary.output}: cannot write: {exc.strerror}") from None


def _rename(temporary: _Temporary, force: bool) -> None:
    """The temporary renamed to the file it replaces; without --force, only
    where no file of that name has appeared meanwhile."""
    source, target = temporary.path, temporary.replaced
    if force:
        os.replace(source, target)
        return
    try:
        os.link(source, target)  # fails, rather than replaces, if the output appeared meanwhile
    except FileExistsError:
        raise CliError(f"{temporary.output}: already exists: use --force to replace it") from None
    except OSError:
        if os.path.lexists(target):
            raise CliError(f"{temporary.output}: already exists: use --force to replace it") from None
        os.replace(source, target)


@contextlib.contextmanager
def atomic_outputs(outputs: Sequence[Path], force: bool) -> Iterator[list[Path]]:
    """The paths to write `outputs` at, in order: the output itself where it
    is written in place (a FIFO, a device), else a temporary beside the file
    it replaces.  When the block ends without an exception, every temporary
    is flushed to the disk first and only then renamed to its output, so
    that a write that fails (a full disk) leaves every output as it was;
    should a rename fail, the outputs that the renames before it made anew
    are removed again.  When the block ends with an exception (a signal
    that stops the run included), no output is renamed.  The temporaries
    are removed in every case."""
    temporaries: list[_Temporary] = []
    targets: list[Path] = []
    try:
        # A stop that lands while a temporary is made waits until it is
        # listed here, so that the finally below removes it.
        with StopsDeferred():
            for output in outputs:
                if written_in_place(output):
                    targets.append(output)
                else:
                    temporaries.append(_temporary_for(output))
                    targets.append(temporaries[-1].path)
        yield targets
        for temporary in temporaries:
            _finish(temporary, force)
        _rename_all(temporaries, force)
    finally:
        for temporary in temporaries:
            with contextlib.suppress(FileNotFoundError):
                temporary.path.unlink()


def _rename_all(temporaries: Sequence[_Temporary], force: bool) -> None:
    made: list[Path] = []
    try:
        for temporary in temporaries:
            new = not os.path.lexists(temporary.replaced)
            _rename(temporary, force)
            if new:
                made.append(temporary.replaced)
    except BaseException:
        for path in made:
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
        raise


@contextlib.contextmanager
def atomic_output(output: Path, force: bool) -> Iterator[Path]:
    """The path to write `output` at, as atomic_outputs gives it for one."""
    with atomic_outputs([output], force) as (target,):
        yield target


class _CountedStream:
    """A stream as pyarrow's writers want a file: one that knows its
    position.  Closing it flushes standard output and closes a stream that
    was opened for it (`owned`)."""

    def __init__(self, raw: BinaryIO, owned: bool = False) -> None:
        self.raw = raw
        self.owned = owned
        self.written = 0
        self.closed = False

    def write(self, data: Any) -> int:
        count = self.raw.write(data)
        self.written += len(memoryview(data))
        return count if count is not None else len(memoryview(data))

    def tell(self) -> int:
        return self.written

    def flush(self) -> None:
        self.raw.flush()

    def writable(self) -> bool:
        return True

    def close(self) -> None:
        try:
            self.flush()
        finally:
            if self.owned:
                self.raw.close()
            self.closed = True


def _sink(target: Path | None) -> Any:
    """A pyarrow output stream to `target`, or to standard output when None.
    A FIFO or a device is written as standard output is: as a stream that
    knows how much went into it, since it cannot tell its position."""
    if target is None:
        return pa.PythonFile(_CountedStream(sys.stdout.buffer), mode="w")
    if written_in_place(target):
        return pa.PythonFile(_CountedStream(open(target, "wb"), owned=True), mode="w")
    return pa.OSFile(str(target), mode="w")


class CsvWriter:
    """The header and the kept records, byte for byte as they were read,
    compressed with the input's codec if it had one."""

    def __init__(self, target: Path | None, header: bytes, codec: str | None) -> None:
        sink = _sink(target)
        self.stream = pa.CompressedOutputStream(sink, codec) if codec is not None else sink
        self.stream.write(header)
        self.behind = WriteBehind()

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if len(kept):
            self.behind.submit(self._write, chunk.raw, kept)

    def _write(self, block: RecordBlock, kept: Int64Array) -> None:
        self.stream.write(copy_kept(block, kept))

    @staticmethod
    def compact(block: RecordBlock, rows: Int64Array) -> RecordBlock:
        """Records `rows` of a block as a block of their own, for a caller that holds them for a while."""
        ends = block.ends
        starts = np.concatenate([[0], ends[:-1]])[rows]
        sizes = ends[rows] - starts
        text = copy_kept(block, rows)
        return RecordBlock(text, 0, len(text), np.cumsum(sizes).astype(np.int64), block.first_row, 0,
                           block.origin_line)

    def close(self) -> None:
        self.behind.finish()
        self.stream.close()


def _take(batch: Any, kept: Int64Array, schema: Any = None) -> Any:
    """Rows `kept` of a record batch, with the types of `schema` when given
    (a column read as a dictionary, the tags, is written as the file stored
    it).  pyarrow's take has no kernel for view types: those columns go
    through their plain counterparts."""
    views = {pa.string_view(): pa.string(), pa.binary_view(): pa.binary()}
    if not any(field.type in views for field in batch.schema):
        taken = batch.take(kept)
    else:
        columns = []
        for column in batch.columns:
            plain = views.get(column.type)
            columns.append(column.cast(plain).take(kept).cast(column.type) if plain else column.take(kept))
        taken = pa.RecordBatch.from_arrays(columns, schema=batch.schema)
    if schema is None or taken.schema.types == schema.types:
        return taken
    return pa.RecordBatch.from_arrays([column if column.type == field.type else column.cast(field.type)
                                       for column, field in zip(taken.columns, schema)], schema=schema)


class ParquetWriter:
    """Writes the retained rows with the input's schema and codec, in row
    groups of about `group_rows` rows.  INT96 timestamps (read in
    microseconds) are written back as INT96 when every timestamp column was.

    The rows are taken from their batches on `tuning.TAKERS` threads, a few batches
    at most at a time, and written on a thread of their own, which may
    lag many chunks behind: writing a row group takes as long as reading
    and selecting several chunks, and the caller goes on meanwhile."""

    def __init__(self, target: Path | None, parquet_file: Any, group_rows: int) -> None:
        metadata = parquet_file.metadata
        codec = "snappy"
        if metadata.num_row_groups and metadata.num_columns:
            codec = str(metadata.row_group(0).column(0).compression).lower()
        self.schema = parquet_file.schema_arrow
        self.writer = pq.ParquetWriter(_sink(target), self.schema,
                                       compression=codec if codec != "uncompressed" else "none",
                                       use_dictionary=_dictionary_columns(metadata),
                                       use_deprecated_int96_timestamps=_all_timestamps_int96(parquet_file),
                                       write_page_checksum=True)
        self.group_rows = max(group_rows, 1)
        self.pending: list[Any] = []
        self.pending_rows = 0
        self.taking: collections.deque[Future[Any]] = collections.deque()
        self.takers = ThreadPoolExecutor(tuning.TAKERS, thread_name_prefix="dead-band-take")
        self.behind = WriteBehind(tuning.WRITES_AHEAD, tuning.WRITE_GROUPS_AHEAD * self.group_rows)

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        if not len(kept):
            return
        while len(self.taking) >= tuning.TAKES_AHEAD:
            result_of(self.taking.popleft())
        taken = self.takers.submit(_take, chunk.raw, kept, self.schema)
        self.taking.append(taken)
        self.behind.submit(self._add, taken, len(kept), weight=len(kept))

    @staticmethod
    def compact(batch: Any, rows: Int64Array) -> Any:
        """Rows `rows` of a record batch as a batch of their own, for a caller that holds them for a while."""
        return _take(batch, rows)

    def _add(self, taken: "Future[Any]", rows: int) -> None:
        """On the writing thread: the rows taken, and a row group written once enough are pending."""
        self.pending.append(taken.result())
        self.pending_rows += rows
        if self.pending_rows >= self.group_rows:
            self._flush()

    def _flush(self) -> None:
        pending, self.pending, self.pending_rows = self.pending, [], 0
        if pending:
            self.writer.write_table(pa.Table.from_batches(pending, schema=self.schema))

    def close(self) -> None:
        try:
            self.behind.submit(self._flush)
        finally:
            try:
                self.behind.finish()
            finally:
                self.takers.shutdown(wait=True)
        self.writer.close()


def _dictionary_columns(metadata: Any) -> bool | list[str]:
    """The columns to write dictionary-encoded: those the input's own writer
    encoded so, where the dictionary paid.  A dictionary that is most of a
    column's stored bytes (distinct timestamps) makes the file no smaller
    and its writing two to three times slower."""
    if not metadata.num_row_groups:
        return True
    dictionary: dict[str, int] = {}
    stored: dict[str, int] = {}
    for group in range(min(metadata.num_row_groups, 8)):
        row_group = metadata.row_group(group)
        for index in range(row_group.num_columns):
            column = row_group.column(index)
            path = column.path_in_schema
            stored[path] = stored.get(path, 0) + column.total_compressed_size
            if column.has_dictionary_page and column.dictionary_page_offset is not None:
                dictionary[path] = dictionary.get(path, 0) + column.data_page_offset - column.dictionary_page_offset
    return [path for path, size in dictionary.items() if 2 * size <= stored[path]]


def _all_timestamps_int96(parquet_file: Any) -> bool:
    stored: dict[str, set[str]] = {}
    for i in range(len(parquet_file.schema)):
        column = parquet_file.schema.column(i)
        stored.setdefault(column.path.split(".")[0], set()).add(column.physical_type)
    stamps = [field.name for field in parquet_file.schema_arrow if pa.types.is_timestamp(field.type)]
    return bool(stamps) and all(stored.get(name) == {"INT96"} for name in stamps)


class Output:
    """Where the kept rows go, with every write error told once, naming it.

    `abort()` after a failure closes without reporting again: the first
    error is the one the user sees (a full disk, not the closed file after).
    """

    def __init__(self, name: str, writer: "Writer") -> None:
        self.name = name
        self.writer = writer

    def write(self, chunk: Chunk, kept: Int64Array) -> None:
        with self._told():
            self.writer.write(chunk, kept)

    def compact(self, raw: Any, rows: Int64Array) -> Any:
        """Rows `rows` of a chunk's raw records as records of their own, in the writer's format."""
        with self._told():
            return self.writer.compact(raw, rows)

    def close(self) -> None:
        with self._told():
            self.writer.close()

    def abort(self) -> None:
        with contextlib.suppress(Exception):
            self.writer.close()

    @contextlib.contextmanager
    def _told(self) -> Iterator[None]:
        try:
            yield
        except BrokenPipeError:
            raise
        except (OSError, pa.ArrowException) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else first_line(exc)
            raise CliError(f"{self.name}: cannot write: {reason}") from None


def open_output(target: Path | None, name: str, source: "Source", group_rows: int) -> Output:
    """An output of `source`'s retained rows to `target` (standard output
    when None), in the source's format."""
    return open_writer(name, lambda: source.open_writer(target, group_rows))


def open_writer(name: str, make: "Callable[[], Writer]") -> Output:
    """An output named `name` of the writer that `make` opens."""
    try:
        writer = make()
    except (OSError, pa.ArrowException) as exc:
        raise CliError(f"{name}: cannot write: {first_line(exc)}") from None
    return Output(name, writer)

"""CSV read as records: the raw bytes of every line, and its fields typed by pyarrow.

The native scanner finds where each record ends (quote-aware, so a quoted
value may hold separators and line breaks) and how many fields it has; a
block of whole records then goes to pyarrow's CSV parser for the few columns
the run needs.  The record bytes stay as they were read, so that the kept
ones are written back byte for byte: line endings, quoting, a BOM and the
header included.

What cannot be read exactly is refused, naming its line: a record with
another number of fields than the header (never padded or cut), a record
longer than the line limit (memory follows it), a quote that is never
closed, text that is not UTF-8.
"""
import collections
import contextlib
import io
import os
import re
import stat
import threading
from collections.abc import Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.csv as pacsv  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli import tuning
from dead_band_tools.cli.common import CliError, Int64Array, first_line
from dead_band_tools.cli.defaults import DEFAULT_MAX_LINE_BYTES as DEFAULT_MAX_LINE_BYTES
from dead_band_tools.cli.inputs import DamagedInput
from dead_band_tools.cli.stopping import result_of
from dead_band_tools.parts import native

BOM = b"\xef\xbb\xbf"


class GateClosed(Exception):
    """A native scan was asked for after its gate closed."""


class NativeGate:
    """Lets the scans of a reading thread run only until `close()`: once it
    returns, no scan is under way and none starts.  The scan runs without
    the interpreter lock in a daemon thread, and a daemon thread that comes
    back from native code while the interpreter exits is ended on the spot
    (Python 3.11 unwinds it), which inside a native call that may not be
    unwound ends the whole process (std::terminate)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.closed = False

    @contextlib.contextmanager
    def entered(self) -> Iterator[None]:
        with self._lock:
            if self.closed:
                raise GateClosed("the reading of this input has stopped")
            yield

    def close(self) -> None:
        with self._lock:
            self.closed = True


@dataclass(frozen=True)
class Dialect:
    separator: str = ","
    quote: str = '"'


@dataclass
class RecordBlock:
    """Records `first_row` to `first_row + rows - 1` (0 is the first after the
    header): their bytes `text[offset:offset + size]` and where each ends in
    them.  Line `origin_line` starts at byte `origin` of `text`, at or
    before `offset`: the line numbers of the records follow from it."""

    # Bytes, or a pyarrow buffer that the records were read into.
    text: Any
    offset: int
    size: int
    ends: Int64Array
    first_row: int
    origin: int
    origin_line: int
    # Line breaks in the block's bytes, as the scan counted them (None for
    # a slice: they are counted when asked).
    breaks: int | None = None

    @property
    def rows(self) -> int:
        return len(self.ends)

    @property
    def data(self) -> memoryview:
        return memoryview(self.text)[self.offset:self.offset + self.size]

    @property
    def first_line(self) -> int:
        return self.origin_line + count_line_breaks(self.text, self.origin, self.offset)

    def line_breaks(self, size: int) -> int:
        """Line breaks (LF, CRLF or a lone CR) in the first `size` bytes."""
        return count_line_breaks(self.text, self.offset, self.offset + size)

    @property
    def embedded_line_breaks(self) -> bool:
        """Whether some record holds a line break in a quoted value: more
        breaks than records, each of which ends with at most one."""
        breaks = self.breaks if self.breaks is not None else self.line_breaks(self.size)
        return breaks > self.rows

    def slice(self, begin: int, end: int) -> "RecordBlock":
        """Records `begin` to `end - 1` of this block, sharing its bytes."""
        start = int(self.ends[begin - 1]) if begin else 0
        stop = int(self.ends[end - 1])
        return RecordBlock(self.text, self.offset + start, stop - start, self.ends[begin:end] - start,
                           self.first_row + begin, self.origin, self.origin_line)


def count_line_breaks(text: Any, start: int = 0, end: int | None = None) -> int:
    """LF, CRLF and a lone CR in text[start:end], of bytes or any buffer."""
    end = len(text) if end is None else end
    if isinstance(text, (bytes, bytearray)):
        data: bytes | bytearray = text
    else:
        with memoryview(text) as view:
            data, start, end = bytes(view[start:end]), 0, end - start
    return data.count(b"\n", start, end) + data.count(b"\r", start, end) - data.count(b"\r\n", start, end)


class FileBlocks:
    """The blocks of a regular file from an offset on, READ_SIZE bytes each,
    read FILE_READS_AHEAD at a time on threads of their own (a read copies
    from the page cache, which is the reading thread's largest cost), each
    into a pyarrow buffer with READ_HEADROOM bytes before it for the
    unscanned rest of the block before (the figures: `tuning`).

    The reads use a duplicate of the file's descriptor, closed only once
    no read is under way: nothing else ever reads or moves through the
    caller's file.  After the first short read (the end of the file as it
    was then), blocks are read one at a time from there on, as a
    sequential read would, so that a file that grows is read on.
    """

    def __init__(self, handle: Any) -> None:
        self.offset = handle.tell()
        self.fd = os.dup(handle.fileno())
        self.pool = ThreadPoolExecutor(tuning.FILE_READERS, thread_name_prefix="dead-band-file-read")
        self.pending: collections.deque[Future[tuple[Any, int]]] = collections.deque()
        self.following = self.offset
        self.ahead = True
        self.closed = False

    @staticmethod
    def usable(stream: Any) -> bool:
        """Whether `stream` is an unbuffered regular file, whose blocks can
        be read at their offsets."""
        if not isinstance(stream, io.FileIO):
            return False
        try:
            return stat.S_ISREG(os.fstat(stream.fileno()).st_mode) and stream.seekable()
        except (OSError, ValueError):
            return False

    def _read(self, offset: int) -> tuple[Any, int]:
        buffer = pa.allocate_buffer(tuning.READ_HEADROOM + tuning.READ_SIZE)
        with memoryview(buffer) as signed, signed.cast("B") as view:
            count = os.preadv(self.fd, [view[tuning.READ_HEADROOM:]], offset)
        return buffer, count

    def _fill(self) -> None:
        while self.ahead and len(self.pending) < tuning.FILE_READS_AHEAD:
            self.pending.append(self.pool.submit(self._read, self.following))
            self.following += tuning.READ_SIZE

    def next_text(self, rest: memoryview) -> tuple[Any, int]:
        """`rest` followed by the next block's bytes, as one buffer, and how
        many bytes the block had (0 at the end of the file)."""
        if not self.pending:
            self.pending.append(self.pool.submit(self._read, self.offset))
            self.following = self.offset + tuning.READ_SIZE
        buffer, count = result_of(self.pending.popleft())
        self.offset += count
        if count < tuning.READ_SIZE and self.ahead:
            # Reads beyond a short one may have seen the file grow since:
            # read on from here, one block at a time.
            self.ahead = False
            for later in self.pending:
                later.cancel()
            self.pending.clear()
        self._fill()
        size = len(rest) + count
        if len(rest) <= tuning.READ_HEADROOM:
            start = tuning.READ_HEADROOM - len(rest)
            with memoryview(buffer) as signed, signed.cast("B") as view:
                view[start:tuning.READ_HEADROOM] = rest
            return buffer.slice(start, size), count
        text = pa.allocate_buffer(size)
        with memoryview(text) as signed, signed.cast("B") as view, memoryview(buffer) as read:
            view[:len(rest)] = rest
            view[len(rest):] = read.cast("B")[tuning.READ_HEADROOM:tuning.READ_HEADROOM + count]
        return text, count

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.pool.shutdown(wait=True, cancel_futures=True)
        os.close(self.fd)


class CsvRecords:
    """The records of a CSV byte stream, in blocks of the whole records that
    one read brings (at most `tuning.MAX_BLOCK_RECORDS`)."""

    def __init__(self, stream: Any, label: str, dialect: Dialect, max_line_bytes: int) -> None:
        self.stream = stream
        self.label = label
        self.dialect = dialect
        self.separator = dialect.separator.encode()
        self.quote = dialect.quote.encode()
        self.max_line_bytes = max_line_bytes
        self.text: Any = b""
        self.position = 0
        self.at_end = False
        self.line = 1
        self.row = 0
        # Reused from scan to scan; never larger than the text scanned.
        self._ends = np.empty(0, dtype=np.int64)
        self._fields = np.empty(0, dtype=np.int64)
        self.header_bytes = b""
        self.header_fields = 0
        self.gate = NativeGate()
        self.names: list[str] = []
        self.file_blocks = FileBlocks(stream) if FileBlocks.usable(stream) else None

    def close(self) -> None:
        if self.file_blocks is not None:
            self.file_blocks.close()

    def bytes_read(self) -> int | None:
        """How far the input has been read, when its blocks are read at their
        offsets (the file's own position does not move then)."""
        return self.file_blocks.offset if self.file_blocks is not None else None

    # -- the header

    def read_header(self) -> list[str]:
        found = self._next_records(1)
        if found is None:
            raise CliError(f"{self.label}: the file is empty: a CSV needs a header line")
        block, fields = found
        self.header_bytes = bytes(block.data)
        self.header_fields = int(fields[0])
        self.line += block.line_breaks(block.size) if block.breaks is None else block.breaks
        text = self.header_bytes[len(BOM):] if self.header_bytes.startswith(BOM) else self.header_bytes
        try:
            table = _read(text, *self._header_options())
        except pa.ArrowInvalid as exc:
            raise self._refusal(exc, "the header line") from None
        self.names = [table.column(i)[0].as_py() for i in range(self.header_fields)]
        return self.names

    def _header_options(self) -> tuple[Any, Any, Any]:
        names = [f"f{i}" for i in range(self.header_fields)]
        return (pacsv.ReadOptions(column_names=names, use_threads=False,
                                  block_size=max(tuning.PARSE_BLOCK, len(self.header_bytes))),
                self.parse_options(),
                pacsv.ConvertOptions(column_types={name: pa.string() for name in names},
                                     strings_can_be_null=False, quoted_strings_can_be_null=False))

    def parse_options(self, newlines_in_values: bool = True) -> Any:
        return pacsv.ParseOptions(delimiter=self.dialect.separator, quote_char=self.dialect.quote,
                                  double_quote=True, newlines_in_values=newlines_in_values,
                                  ignore_empty_lines=False)

    # -- blocks of records

    def peek(self) -> RecordBlock | None:
        """The next record, left to be read again by blocks(); None at the end,
        or when its fields are not the header's (blocks() refuses it)."""
        position, line, row = self.position, self.line, self.row
        found = self._next_records(1)
        if found is None:
            return None
        self.position, self.line, self.row = position, line, row
        # The text may have grown to hold the record: the block's offsets are
        # those of the text now held.
        block, fields = found
        return block if int(fields[0]) == self.header_fields else None

    def blocks(self) -> Iterator[RecordBlock]:
        while True:
            found = self._next_records(tuning.MAX_BLOCK_RECORDS)
            if found is None:
                return
            block, fields = found
            self._check_fields(block, fields)
            self._check_lengths(block)
            self.row += block.rows
            self.line += block.line_breaks(block.size) if block.breaks is None else block.breaks
            yield block

    @staticmethod
    def line_of(block: RecordBlock, row: int) -> int:
        """The line on which row `row` of `block` starts."""
        return block.first_line + block.line_breaks(int(block.ends[row - 1]) if row else 0)

    def _check_fields(self, block: RecordBlock, fields: Int64Array) -> None:
        wrong = np.flatnonzero(fields != self.header_fields)
        if wrong.size:
            row = int(wrong[0])
            found = int(fields[row])
            raise CliError(f"{self.label}: line {self.line_of(block, row)} has {found} field"
                           f"{'s' if found != 1 else ''}, but the header has {self.header_fields}: refused, as its "
                           "fields cannot be matched to the columns")

    def _check_lengths(self, block: RecordBlock) -> None:
        if block.size <= self.max_line_bytes:
            return
        lengths = np.diff(block.ends, prepend=0)
        longest = int(np.argmax(lengths))
        if int(lengths[longest]) > self.max_line_bytes:
            self._too_long(self.line_of(block, longest))

    def _too_long(self, line: int) -> None:
        raise CliError(f"{self.label}: line {line} is longer than {self.max_line_bytes:,} bytes: raise "
                       "--max-line-bytes to read it")

    def _next_records(self, limit: int) -> tuple[RecordBlock, Int64Array] | None:
        """The next whole records, at most `limit`, and their field counts;
        None at the end of the input."""
        while True:
            view = memoryview(self.text)[self.position:]
            capacity = min(limit, len(view))
            if len(self._ends) < capacity:
                self._ends = np.empty(capacity, dtype=np.int64)
                self._fields = np.empty(capacity, dtype=np.int64)
            with self.gate.entered():
                records, consumed, breaks = native.scan_csv_records(view, self._ends[:capacity],
                                                                     self._fields[:capacity], self.separator,
                                                                     self.quote, self.at_end)
            view.release()
            if records:
                block = RecordBlock(self.text, self.position, consumed, self._ends[:records].copy(), self.row,
                                    self.position, self.line, breaks)
                self.position += consumed
                return block, self._fields[:records]
            if self.at_end:
                if self.position < len(self.text):
                    raise CliError(f"{self.label}: line {self.line} opens a quoted value that is never closed")
                return None
            if len(self.text) - self.position > self.max_line_bytes:
                self._too_long(self.line)
            self._read_more()

    def _read_more(self) -> None:
        """The unscanned rest of the text and the next read, in a new text:
        read into it where the stream can, without a copy of what it read,
        in memory of pyarrow's pool (which reuses it from block to block,
        and parses it in place).  Blocks handed out keep the texts they came
        from, which never change once made."""
        # As unsigned bytes: a pyarrow buffer shows signed ones.
        rest = memoryview(self.text).cast("B")[self.position:]
        if self.file_blocks is not None:
            self.text, count = self.file_blocks.next_text(rest)
            rest.release()
            self.position = 0
            self.at_end = not count
            return
        # What a pipe has now, rather than waiting for a whole block:
        # readinto1 or read1 of a buffered stream.
        read_into = getattr(self.stream, "readinto1", None) or getattr(self.stream, "readinto", None)
        if read_into is None:
            read = getattr(self.stream, "read1", self.stream.read)
            more = read(tuning.READ_SIZE)
            text = bytes(rest) + more if more else bytes(rest)
            count = len(more)
        else:
            text = pa.allocate_buffer(len(rest) + tuning.READ_SIZE)
            with memoryview(text) as signed, signed.cast("B") as view:
                view[:len(rest)] = rest
                try:
                    count = read_into(view[len(rest):]) or 0
                except DamagedInput as exc:
                    raise self._damaged(exc) from None
            if count < tuning.READ_SIZE:
                text = text.slice(0, len(rest) + count)
        rest.release()
        self.text = text
        self.position = 0
        if not count:
            self.at_end = True

    def _damaged(self, exc: DamagedInput) -> CliError:
        """The error for a compressed input that cannot be read on from the
        line that `self.line` is: the lines before it were read whole."""
        where = f"after line {self.line - 1}" if self.line > 1 else "within line 1"
        return CliError(f"{self.label}: the compressed data is cut short or damaged {where}: {exc}")

    # -- typed columns of a block

    def _refusal(self, exc: Exception, what: str) -> CliError:
        if _is_utf8_fault(exc):
            return CliError(f"{self.label}: {what}: not UTF-8 text")
        return CliError(f"{self.label}: cannot read {what}: {first_line(exc)}")

    def refusal(self, block: RecordBlock, exc: Exception, positions: Iterable[int]) -> CliError:
        """The error for a block whose fields at `positions` pyarrow cannot
        read even as text: text that is not UTF-8 is told by the line that
        holds it."""
        if _is_utf8_fault(exc):
            row = self._first_row_not_utf8(block, positions)
            if row is not None:
                return self._refusal(exc, f"line {self.line_of(block, row)}")
        return self._refusal(exc, f"the lines from {block.first_line}")

    def _first_row_not_utf8(self, block: RecordBlock, positions: Iterable[int]) -> int | None:
        """The first record of `block` with a field at `positions` that is not UTF-8."""
        table = self.columns(block, {position: pa.binary() for position in positions})
        rows = [_first_not_utf8(table.column(i).combine_chunks()) for i in range(table.num_columns)]
        found = [row for row in rows if row is not None]
        return min(found) if found else None

    def columns(self, block: RecordBlock, wanted: dict[int, Any], null_values: list[str] | None = None,
                decimal_point: str = ".") -> Any:
        """The fields at positions `wanted` of every record of `block`, of
        the pyarrow types given; pyarrow.ArrowInvalid when one does not
        convert.  Text fields are never null."""
        names = [f"f{i}" for i in range(self.header_fields)]
        convert = pacsv.ConvertOptions(include_columns=[names[i] for i in wanted],
                                       column_types={names[i]: kind for i, kind in wanted.items()},
                                       strings_can_be_null=False, quoted_strings_can_be_null=False,
                                       decimal_point=decimal_point,
                                       **({"null_values": null_values} if null_values is not None else {}))
        read = pacsv.ReadOptions(column_names=names, block_size=parse_block_size(block))
        # Without line breaks in quoted values, pyarrow may cut the block
        # anywhere at a line end to parse the pieces at once.
        table = _read(_arrow_input(block), read, self.parse_options(block.embedded_line_breaks), convert)
        if table.num_rows != block.rows:
            raise CliError(f"{self.label}: the lines from {block.first_line} read as {table.num_rows} rows, not "
                           f"the {block.rows} records found")
        return table


def parse_block_size(block: RecordBlock) -> int:
    """The size of the pieces pyarrow parses `block` in: `tuning.PARSE_BLOCK`, or its
    longest record where that is longer.  pyarrow refuses a record that
    spans more than two of its pieces ("straddles two block boundaries"),
    and one piece as long as the record always holds it."""
    if block.size <= tuning.PARSE_BLOCK:
        return tuning.PARSE_BLOCK
    longest = int(np.diff(block.ends, prepend=0).max())
    return max(tuning.PARSE_BLOCK, longest)


def _is_utf8_fault(exc: Exception) -> bool:
    message = first_line(exc)
    return "UTF8" in message or "UTF-8" in message


_NOT_UTF8_AT = re.compile(r"Invalid UTF8 sequence at string index (\d+)")


def _first_not_utf8(binary: Any) -> int | None:
    """The position of the first value of a pyarrow binary array that is not UTF-8 text."""
    try:
        binary.view(pa.string()).validate(full=True)
    except pa.ArrowInvalid as exc:
        found = _NOT_UTF8_AT.search(str(exc))
        if found:
            return int(found.group(1))
    return None


def _read(data: Any, read: Any, parse: Any, convert: Any) -> Any:
    if not isinstance(data, pa.Buffer):
        data = _owned_copy(data)
    return pacsv.read_csv(data, read_options=read, parse_options=parse, convert_options=convert)


def _arrow_input(block: RecordBlock) -> Any:
    """The block's bytes as a buffer of pyarrow's own: a slice of the one
    they were read into, else a copy."""
    if isinstance(block.text, pa.Buffer):
        return block.text.slice(block.offset, block.size)
    return _owned_copy(block.data)


def _owned_copy(data: bytes | memoryview) -> Any:
    """The bytes in memory that pyarrow owns.  Its reader's threads may drop
    their last reference to the input after read_csv has returned; dropping a
    buffer that a Python object backs takes the interpreter lock, and a
    thread that asks for it while the interpreter exits is unwound, which
    ends the process (std::terminate)."""
    owned = pa.allocate_buffer(len(data))
    pa.FixedSizeBufferWriter(owned).write(data)
    return owned


def copy_kept(block: RecordBlock, kept: Int64Array) -> bytes:
    """The bytes of the kept records of `block`, one after the other."""
    return bytes(native.copy_records(block.data, block.ends, kept))

"""Where the input comes from: a file, a FIFO or standard input, maybe compressed.

A regular file can be opened as often as a run needs (a first pass that
measures spans, then the compression).  Anything else is read once: when a
run needs a second pass, or Parquet's footer at the end, it is first copied
to a temporary file, which goes when the run ends.
"""
import contextlib
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli import tuning
from dead_band_tools.cli.common import EXIT_USAGE, CliError

STANDARD_STREAM = "-"
CSV_SUFFIXES = (".csv",)
PARQUET_SUFFIXES = (".parquet", ".pq")
# Compressed CSV, written back with the same codec.
CODECS = {".gz": "gzip", ".zst": "zstd"}


@dataclass(frozen=True)
class FileFormat:
    """`kind` csv or parquet; `codec` the CSV's compression, or None."""

    kind: str
    codec: str | None = None


def format_of(path: Path, given: str | None) -> FileFormat:
    """The format that `given` (--format) names, else the one the name tells."""
    told = told_format(path, given)
    if told is None:
        shown = "".join(path.suffixes[-2:]) or "no extension"
        raise CliError(f"{path}: cannot tell the format from {shown!r}: name the file .csv, .csv.gz, .csv.zst or "
                       ".parquet, or give --format")
    return told


def told_format(path: Path, given: str | None) -> FileFormat | None:
    """The format that `given` (--format) names, else the one the name
    tells; None when neither tells one."""
    suffixes = [suffix.lower() for suffix in path.suffixes]
    codec = CODECS.get(suffixes[-1]) if suffixes else None
    inner = suffixes[-2] if codec is not None and len(suffixes) > 1 else (suffixes[-1] if suffixes else "")
    if given is not None:
        if given == "parquet" and codec is not None:
            raise CliError(f"{path}: a Parquet file compresses its own columns: give it a .parquet name", EXIT_USAGE)
        return FileFormat(given, codec if given == "csv" else None)
    if inner in CSV_SUFFIXES:
        return FileFormat("csv", codec)
    if inner in PARQUET_SUFFIXES and codec is None:
        return FileFormat("parquet")
    return None


class Input:
    """The input of a run: `open()` gives its bytes (decompressed) from the start.

    A regular file may be opened any number of times; another input once,
    unless `spool()` copied it to a temporary file first.
    """

    def __init__(self, name: str, given_format: str | None) -> None:
        self.name = name
        self.standard = name == STANDARD_STREAM
        if self.standard:
            if given_format is None:
                raise CliError("standard input has no name to tell its format from: give --format csv or parquet",
                               EXIT_USAGE)
            self.path = Path("<standard input>")
            self.format = FileFormat(given_format)
            self.regular = False
        else:
            self.path = Path(name)
            self.regular = self._check_path()
            self.format = format_of(self.path, given_format)
        self._spooled: Any = None
        self._opened = False
        self._handle: Any = None

    def _check_path(self) -> bool:
        try:
            mode = self.path.stat().st_mode
        except FileNotFoundError:
            raise CliError(f"{self.path}: no such file") from None
        except OSError as exc:
            raise CliError(f"{self.path}: {exc.strerror}") from None
        if stat.S_ISDIR(mode):
            raise CliError(f"{self.path}: is a directory, not a file")
        return stat.S_ISREG(mode)

    @property
    def label(self) -> str:
        return str(self.path)

    @property
    def rereadable(self) -> bool:
        return self.regular or self._spooled is not None

    def bytes_read(self) -> int:
        """How far the open input has been read, in bytes as stored; 0 when it cannot tell."""
        try:
            return int(self._handle.tell()) if self._handle is not None else 0
        except (OSError, ValueError):
            return 0

    def size(self) -> int | None:
        """Bytes of the file as stored (compressed), when known."""
        if self._spooled is not None:
            return os.fstat(self._spooled.fileno()).st_size
        return self.path.stat().st_size if self.regular else None

    def spool(self) -> None:
        """Copy a read-once input to a temporary file, so that it can be read again."""
        if self.rereadable:
            return
        spooled = tempfile.TemporaryFile(prefix="dead-band-")
        with self._raw() as source:
            shutil.copyfileobj(source, spooled, tuning.COPY_BLOCK)
        spooled.flush()
        self._spooled = spooled

    def close(self) -> None:
        if self._spooled is not None:
            self._spooled.close()
            self._spooled = None

    def seekable_file(self) -> Any:
        """A seekable file object or path for Parquet's reader."""
        if self._spooled is not None:
            self._spooled.seek(0)
            return self._spooled
        return self.path

    @contextlib.contextmanager
    def _raw(self) -> Iterator[BinaryIO]:
        with self._raw_handle() as handle:
            self._handle = handle
            try:
                yield handle
            finally:
                self._handle = None

    @contextlib.contextmanager
    def _raw_handle(self) -> Iterator[BinaryIO]:
        if self._spooled is not None:
            self._spooled.seek(0)
            yield self._spooled
            return
        if not self.regular:
            if self._opened:
                raise RuntimeError(f"{self.label} was already read once")
            self._opened = True
        # Unbuffered: a read returns what a pipe has, and closing the file
        # never waits for a read in progress in the reading thread (a
        # buffered file would, holding its lock while a pipe is silent).
        if self.standard:
            # The buffered reader over standard input is typed as a BinaryIO,
            # which does not show its raw file.
            standard_input: Any = sys.stdin.buffer
            yield standard_input.raw
            return
        try:
            handle = open(self.path, "rb", buffering=0)
        except OSError as exc:
            raise CliError(f"{self.path}: {exc.strerror}") from None
        with handle:
            yield handle

    @contextlib.contextmanager
    def open(self) -> Iterator[Any]:
        """The input's bytes from the start, decompressed: an object with readinto()."""
        with self._raw() as raw:
            if self.format.codec is None:
                yield raw
                return
            stream = pa.CompressedInputStream(pa.PythonFile(raw, mode="r"), self.format.codec)
            try:
                yield Decompressed(stream)
            finally:
                stream.close()


class DamagedInput(Exception):
    """The compressed input cannot be read on: it is cut short, or its data or checksum is damaged."""


class Decompressed:
    """The bytes of a decompressing stream, read `tuning.DECOMPRESSED_PIECE` bytes at a time.

    pyarrow's stream hands out nothing of a read that meets a fault, so a
    read of megabytes would lose every line it held.  A read that meets one
    here gives the pieces read before it, and the next read raises
    DamagedInput: what was read whole is read, and the fault is told after it.
    """

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.fault: str | None = None

    def readinto(self, view: memoryview) -> int:
        if self.fault is not None:
            raise DamagedInput(self.fault)
        done = 0
        while done < len(view):
            try:
                count = self.stream.readinto(view[done:done + tuning.DECOMPRESSED_PIECE])
            except OSError as exc:
                self.fault = str(exc) or type(exc).__name__
                if done:
                    return done
                raise DamagedInput(self.fault) from None
            if not count:
                break
            done += count
        return done

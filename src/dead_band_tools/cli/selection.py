"""The selection of a run: what each chunk keeps, behind one interface, and the kept rows written in file order.

A `Selection` is fed the chunks in file order, each with its tags coded
(see `dead_band_tools.cli.tag_coding`), and tells for each the rows it
keeps and those it cannot decide yet; `finish` keeps what the end of the
input decides.  The dead band (`DeadBandSelection`) decides every row as
its chunk comes; the swinging door and the two stages
(`dead_band_tools.cli.door.StreamingDoor`) decide a series' last row only
when its next row comes.  `OrderedRows` writes the kept rows in file order
either way.
"""
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np

from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import Int64Array
from dead_band_tools.cli.retained import StreamingSelection
from dead_band_tools.cli.tag_coding import Coded
from dead_band_tools.cli.writing import Output

NONE = np.zeros(0, dtype=np.int64)


def rows_of(column: Any, rows: Int64Array) -> Any:
    return None if column is None else column[rows]


@dataclass
class Decision:
    """What a chunk settled: `kept`, file positions of rows kept (this chunk's or earlier ones'), and
    `undecided`, those of rows whose keeping later rows decide."""

    kept: Int64Array
    undecided: Int64Array = field(default_factory=lambda: NONE)


class Selection(Protocol):
    """What a run selects its rows with: positions are the file's, counted from its first row."""

    @property
    def series(self) -> int:
        """The series met so far (one without tags)."""
        ...

    def push(self, chunk: Chunk, coded: Coded | None) -> Decision: ...

    def finish(self) -> Int64Array:
        """The rows that the end of the input keeps."""
        ...


class DeadBandSelection:
    """The dead band as a `Selection`: every row decided as its chunk comes."""

    def __init__(self, selection: StreamingSelection) -> None:
        self.selection = selection
        self.rows = 0

    @property
    def series(self) -> int:
        return self.selection.series

    def push(self, chunk: Chunk, coded: Coded | None) -> Decision:
        start = self.rows
        self.rows += chunk.rows
        return Decision(self.selection.push(chunk, coded) + start)

    def finish(self) -> Int64Array:
        return NONE


@dataclass
class _Piece:
    """The candidate rows of a chunk not yet written: their file positions, whether each is kept, and whether
    it is still undecided."""

    chunk: Chunk
    positions: Int64Array
    kept: Any
    open: Any


class OrderedRows:
    """Writes kept rows to `output` in file order, holding back what follows an undecided row (see
    `dead_band_tools.cli.door`)."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.pending: deque[_Piece] = deque()
        self.written = 0

    def add(self, chunk: Chunk, start: int, decision: Decision) -> None:
        """The decision of the chunk whose first row is the file's `start`."""
        kept, undecided = decision.kept, decision.undecided
        if not self.pending and not len(undecided):
            # Nothing held back: the chunk's kept rows go out as they are.
            own = kept[kept >= start] - start
            self.output.write(chunk, own)
            self.written += len(own)
            return
        for piece in self.pending:
            piece.kept |= np.isin(piece.positions, kept)
            piece.open &= np.isin(piece.positions, undecided)
        own_kept = kept[kept >= start] - start
        own_open = undecided[undecided >= start] - start
        rows = np.union1d(own_kept, own_open).astype(np.int64)
        if len(rows):
            self.pending.append(_Piece(_compacted(chunk, rows, self.output), start + rows, np.isin(rows, own_kept),
                                       np.isin(rows, own_open)))
        self._release()

    def finish(self, kept: Int64Array) -> None:
        for piece in self.pending:
            piece.kept |= np.isin(piece.positions, kept)
            piece.open[:] = False
        self._release()

    def _release(self) -> None:
        while self.pending and not self.pending[0].open.any():
            piece = self.pending.popleft()
            rows = np.flatnonzero(piece.kept).astype(np.int64)
            self.output.write(piece.chunk, rows)
            self.written += len(rows)


def _compacted(chunk: Chunk, rows: Int64Array, output: Output) -> Chunk:
    """The chunk's rows `rows` alone (their raw records only: what the writer needs)."""
    return Chunk(raw=output.compact(chunk.raw, rows), rows=len(rows), timestamps=chunk.timestamps[rows],
                 values=chunk.values[rows], qualities=rows_of(chunk.qualities, rows), tags=None)

"""The selection of a run: what each chunk keeps, behind one interface, and the kept rows written in file order.

A `Selection` is fed the chunks in file order, each with its tags coded
(see `dead_band_tools.cli.tag_coding`), and tells for each the rows it
keeps and those it cannot decide yet; `finish` keeps what the end of the
input decides.  The dead band (`DeadBandSelection`) decides every row as
its chunk comes; the swinging door and the two stages
(`dead_band_tools.cli.door.door_selection`) decide a series' last row only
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
    """The candidate rows of a chunk not yet written: the rows of `chunk` they are (the chunk itself, or
    its candidates alone), their file positions (ascending) and whether each is kept so far."""

    chunk: Chunk
    rows: Int64Array
    positions: Int64Array
    kept: Any


class OrderedRows:
    """Writes kept rows to `output` in file order, holding back what follows an undecided row (see
    `dead_band_tools.cli.door`).

    A row that a later chunk keeps was undecided when its own chunk came, and so is among the candidates
    of its piece.  Such late kept rows are gathered until their piece is written; the pieces are written
    from the first as long as no row of theirs is undecided, which the oldest undecided row tells.  So the
    cost of a chunk does not grow with the pieces held back."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.pending: deque[_Piece] = deque()
        # File positions kept by a later chunk than their own, not yet written.
        self.late: list[Int64Array] = []
        self.written = 0

    def add(self, chunk: Chunk, start: int, decision: Decision) -> None:
        """The decision of the chunk whose first row is the file's `start` (its positions in any order)."""
        kept, undecided = decision.kept, decision.undecided
        own = kept >= start
        if not own.all():
            self.late.append(kept[~own])
        # The chunk's candidates in file order, from marks over its rows (no sort).
        candidates = np.zeros(chunk.rows, dtype=bool)
        kept_here = np.zeros(chunk.rows, dtype=bool)
        kept_here[kept[own] - start] = True
        if not self.pending and not self.late and not len(undecided):
            # Nothing is held back and nothing of this chunk waits: its kept rows go as they are.
            rows = np.flatnonzero(kept_here)
            self.output.write(chunk, rows)
            self.written += len(rows)
            return
        candidates[undecided[undecided >= start] - start] = True
        candidates |= kept_here
        rows = np.flatnonzero(candidates).astype(np.int64, copy=False)
        if len(rows):
            self.pending.append(_piece(chunk, rows, start, kept_here[rows], self.output))
        self._release(int(undecided.min()) if len(undecided) else None)

    def finish(self, kept: Int64Array) -> None:
        self.late.append(kept)
        self._release(None)

    def _release(self, oldest_undecided: int | None) -> None:
        """Writes the pieces before the oldest undecided row (all of them for None)."""
        if not self.pending or (oldest_undecided is not None and self.pending[0].positions[-1] >= oldest_undecided):
            return
        late = np.sort(np.concatenate(self.late)) if self.late else NONE
        while self.pending and (oldest_undecided is None or self.pending[0].positions[-1] < oldest_undecided):
            piece = self.pending.popleft()
            upto = int(np.searchsorted(late, piece.positions[-1], side="right"))
            piece.kept[np.searchsorted(piece.positions, late[:upto])] = True
            late = late[upto:]
            rows = piece.rows[piece.kept]
            self.output.write(piece.chunk, rows)
            self.written += len(rows)
        self.late = [late] if len(late) else []


def _piece(chunk: Chunk, rows: Int64Array, start: int, kept: Any, output: Output) -> _Piece:
    """The piece of a chunk's candidate `rows`: where they are most of the chunk, the chunk as it is (a copy
    of them would cost more than it saves)."""
    if 2 * len(rows) >= chunk.rows:
        return _Piece(chunk, rows, start + rows, kept)
    return _Piece(_compacted(chunk, rows, output), np.arange(len(rows), dtype=np.int64), start + rows, kept)


def _compacted(chunk: Chunk, rows: Int64Array, output: Output) -> Chunk:
    """The chunk's rows `rows` alone (their raw records only: what the writer needs)."""
    return Chunk(raw=output.compact(chunk.raw, rows), rows=len(rows), timestamps=chunk.timestamps[rows],
                 values=chunk.values[rows], qualities=rows_of(chunk.qualities, rows), tags=None)

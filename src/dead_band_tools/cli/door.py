"""dead-band compress --method swinging-door: the door streamed per series, the kept rows written in file order.

Every series (each tag with --by) has its own door, carried natively from
chunk to chunk in one `DoorStates`: a chunk goes through all the doors in
one walk over its rows.  For two stages the dead band of
`StreamingSelection` runs first; the door states then take its exceptions,
the row before each and each series' last row, as `compress_frame` does in
one call.

A swinging door decides a series' last reading only when the series' next
reading comes (or the input ends, which keeps it), and so does the first
stage for the row before an exception.  Such a row can lie chunks back, with
kept rows of other tags after it, so the kept rows cannot be written as each
chunk comes.  `OrderedRows` keeps, of every chunk not yet written, only its
candidate rows (the kept ones and the undecided ones, at most two a series),
and writes a chunk as soon as no row of it or of an earlier chunk is
undecided.  Memory is therefore the kept rows after the oldest undecided
row: one chunk's worth where every series comes again within a chunk, more
for a tag that falls silent for long (its last row stays undecided until its
next row or the end of the input).
"""
from collections import deque
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from dead_band_tools import _native
from dead_band_tools._columns import columns
from dead_band_tools._swinging_door import DoorSettings, Variant, checked_settings, resolved_settings
from dead_band_tools.cli.arguments import DeadBand, Deviation, Limits
from dead_band_tools.cli.common import Int64Array
from dead_band_tools.cli.defaults import TWO_STAGES
from dead_band_tools.cli.limits_file import LimitRow, TimeLimit, tag_text
from dead_band_tools.cli.reading import Chunk
from dead_band_tools.cli.retained import Coded, SpanTracker, StreamingSelection, TagCodes
from dead_band_tools.cli.writing import Output, compact_raw

_NONE = np.zeros(0, dtype=np.int64)


@dataclass
class Decision:
    """What a chunk settled: `kept`, file positions of rows kept (this chunk's or earlier ones'), and
    `undecided`, those of rows whose keeping later rows decide (both in no order)."""

    kept: Int64Array
    undecided: Int64Array = field(default_factory=lambda: _NONE)


def _rows_of(column: Any, rows: Int64Array) -> Any:
    return None if column is None else column[rows]


class StreamingDoor:
    """The swinging door (after the dead band, for two stages) over a file fed in chunks, one series or one per
    tag; `push` and `finish` give file positions (counted from the first row).

    `per_tag`: the limits of a limits file by tag text, over the others (a percentage needs `spans`); the
    first stage takes its dead band and time limits."""

    def __init__(self, method: str, deviation: Deviation, variant: Variant, dead_band: DeadBand, limits: Limits,
                 spans: SpanTracker | None, per_tag: Mapping[str, LimitRow] | None = None) -> None:
        self.method = method
        self.deviation = deviation
        self.variant = variant
        self.limits = limits
        self.spans = spans
        self.per_tag = per_tag or {}
        # The tags of `per_tag` met in the input.
        self.tags_from_file: set[str] = set()
        self.first_stage = StreamingSelection(dead_band, limits, spans, self.per_tag) if method == TWO_STAGES \
            else None
        self.tags = TagCodes()
        self.states = _native.DoorStates()
        self.rows = 0
        # The native settings by what they were worked out from: the tags mostly share theirs.
        self._settings: dict[tuple[Any, ...], DoorSettings] = {}
        self._kept = _NONE
        self._kept_codes = _NONE

    @property
    def series(self) -> int:
        return len(self.states)

    def _settings_of(self, key: Any) -> DoorSettings:
        span = self.spans.span(key, overflow=np.inf) if self.spans is not None else 0.0
        deviation, variant = self.deviation, self.variant
        min_time: TimeLimit = self.limits.min_time
        max_time: TimeLimit = self.limits.max_time
        row = self.per_tag.get(tag_text(key)) if self.per_tag else None
        if row is not None:
            self.tags_from_file.add(row.tag)
            deviation = deviation if row.deviation is None else row.deviation
            variant = variant if row.variant is None else "classic" if row.variant == "classic" else "strict"
            min_time = min_time if row.min_time is None else row.min_time
            max_time = max_time if row.max_time is None else row.max_time
        resolved = deviation.resolve(span, key)
        # By type too: 1 and 1.0 are equal keys, but may not check alike.
        cached = (resolved, variant, type(min_time), min_time, type(max_time), max_time)
        found = self._settings.get(cached)
        if found is None:
            checked = checked_settings(resolved, min_time, max_time, variant)
            found = self._settings[cached] = resolved_settings(checked, 0.0)
        return found

    def _add_series(self, new: list[Any]) -> None:
        if new and not self.deviation.percent and not self.per_tag:
            # Every tag has the same settings: checked once for all.
            self.states.add(self._settings_of(new[0]), len(new))
            return
        for tag in new:
            self.states.add(self._settings_of(tag))

    def _codes(self, chunk: Chunk, coded: Coded | None) -> tuple[Int64Array, Coded | None]:
        """Each row's code, and the chunk's tags coded (None without tags)."""
        if chunk.tags is None:
            if not len(self.states):
                self._add_series([None])
            return np.zeros(chunk.rows, dtype=np.int64), None
        if coded is None:
            coded = self.tags.encode(chunk.tags)
        else:
            self.tags.add_new(coded[1])
        self._add_series(coded[1])
        return coded[0], coded

    def _room(self, needed: int) -> None:
        if len(self._kept) < needed:
            self._kept = np.empty(needed, dtype=np.int64)
            self._kept_codes = np.empty(needed, dtype=np.int64)

    def push(self, chunk: Chunk, coded: Coded | None = None) -> Decision:
        """`coded`: the chunk's tags as TagCodes.encode gave them, when the caller encoded them already (with
        codes in the same order)."""
        codes, coded = self._codes(chunk, coded)
        exceptions = None if self.first_stage is None else self.first_stage.push(chunk, coded)
        start = self.rows
        positions = np.arange(start, start + chunk.rows, dtype=np.int64)
        prepared, unit = columns(chunk.timestamps, chunk.values, chunk.qualities, chunk.unit)
        self._room(max(3 * chunk.rows, 2 * len(self.states)))
        kept = self.states.push(*prepared, codes, positions, exceptions, unit, self._kept, self._kept_codes)
        found = self._kept[:kept].copy()
        undecided = self.states.undecided(self._kept)
        self.rows += chunk.rows
        return Decision(found, self._kept[:undecided].copy())

    def finish(self) -> Int64Array:
        """File positions of the rows that the end of the input keeps: each series' last (in no order)."""
        self._room(2 * len(self.states))
        kept = self.states.finish(self._kept, self._kept_codes)
        return self._kept[:kept].copy()


@dataclass
class _Piece:
    """The candidate rows of a chunk not yet written: the rows of `chunk` they are (the chunk itself, or
    its candidates alone), their file positions (ascending) and whether each is kept so far."""

    chunk: Chunk
    rows: Int64Array
    positions: Int64Array
    kept: Any


class OrderedRows:
    """Writes kept rows to `output` in file order, holding back what follows an undecided row (see above).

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
        kept, undecided = decision.kept, decision.undecided
        own = kept >= start
        if not own.all():
            self.late.append(kept[~own])
        # The chunk's candidates in file order, from marks over its rows (no sort).
        candidates = np.zeros(chunk.rows, dtype=bool)
        kept_here = np.zeros(chunk.rows, dtype=bool)
        kept_here[kept[own] - start] = True
        candidates[undecided[undecided >= start] - start] = True
        candidates |= kept_here
        rows = np.flatnonzero(candidates).astype(np.int64, copy=False)
        if len(rows):
            self.pending.append(_piece(chunk, rows, start, kept_here[rows]))
        self._release(int(undecided.min()) if len(undecided) else None)

    def finish(self, kept: Int64Array) -> None:
        self.late.append(kept)
        self._release(None)

    def _release(self, oldest_undecided: int | None) -> None:
        """Writes the pieces before the oldest undecided row (all of them for None)."""
        if not self.pending or (oldest_undecided is not None and self.pending[0].positions[-1] >= oldest_undecided):
            return
        late = np.sort(np.concatenate(self.late)) if self.late else _NONE
        while self.pending and (oldest_undecided is None or self.pending[0].positions[-1] < oldest_undecided):
            piece = self.pending.popleft()
            upto = int(np.searchsorted(late, piece.positions[-1], side="right"))
            piece.kept[np.searchsorted(piece.positions, late[:upto])] = True
            late = late[upto:]
            rows = piece.rows[piece.kept]
            self.output.write(piece.chunk, rows)
            self.written += len(rows)
        self.late = [late] if len(late) else []


def _piece(chunk: Chunk, rows: Int64Array, start: int, kept: Any) -> _Piece:
    """The piece of a chunk's candidate `rows`: where they are most of the chunk, the chunk as it is (a copy
    of them would cost more than it saves)."""
    if 2 * len(rows) >= chunk.rows:
        return _Piece(chunk, rows, start + rows, kept)
    return _Piece(_compacted(chunk, rows), np.arange(len(rows), dtype=np.int64), start + rows, kept)


def _compacted(chunk: Chunk, rows: Int64Array) -> Chunk:
    """The chunk's rows `rows` alone (their raw records only: what the writer needs)."""
    return Chunk(raw=compact_raw(chunk.raw, rows), rows=len(rows), timestamps=chunk.timestamps[rows],
                 values=chunk.values[rows], qualities=_rows_of(chunk.qualities, rows), tags=None)

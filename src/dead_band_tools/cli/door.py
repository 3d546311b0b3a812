"""dead-band compress --method swinging-door: the door streamed per series, the kept rows written in file order.

Each series (each tag with --by) has its own `SwingingDoor`, fed the rows of
the series chunk by chunk; for two stages the dead band of `StreamingSelection`
runs first and passes on its exceptions, the row before each and the last
row, as `compress_frame` does in one call.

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

from dead_band_tools import SwingingDoor
from dead_band_tools._columns import TimeUnit
from dead_band_tools._swinging_door import Variant
from dead_band_tools.cli.arguments import DeadBand, Deviation, Limits
from dead_band_tools.cli.common import Int64Array, order_by_code
from dead_band_tools.cli.defaults import TWO_STAGES
from dead_band_tools.cli.limits_file import LimitRow, tag_text
from dead_band_tools.cli.reading import Chunk
from dead_band_tools.cli.retained import SpanTracker, StreamingSelection, TagCodes
from dead_band_tools.cli.writing import Output, compact_raw

_NONE = np.zeros(0, dtype=np.int64)


@dataclass
class _Waiting:
    """A series' last row so far, which the first stage passes on only if the next row is an exception (or it
    ends the series): its position in the file and its reading."""

    position: int
    timestamps: Any
    values: Any
    qualities: Any


@dataclass
class _Series:
    door: SwingingDoor
    # Readings given to the door so far, and the file position of the last of them.
    fed: int = 0
    last_fed: int = -1
    waiting: _Waiting | None = None


@dataclass
class Decision:
    """What a chunk settled: `kept`, file positions of rows kept (this chunk's or earlier ones'), and
    `undecided`, those of rows whose keeping later rows decide."""

    kept: Int64Array
    undecided: Int64Array = field(default_factory=lambda: _NONE)


def _rows_of(column: Any, rows: Int64Array) -> Any:
    return None if column is None else column[rows]


def _joined(first: Any, second: Any) -> Any:
    if first is None or second is None:
        return second if first is None else first
    return np.concatenate([first, second])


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
        self.by_code: list[_Series] = []
        self.rows = 0
        # The unit of numeric timestamps, the same for every chunk of a run.
        self.unit: TimeUnit = "ms"

    @property
    def series(self) -> int:
        return len(self.by_code)

    def _new_series(self, key: Any) -> _Series:
        span = self.spans.span(key, overflow=np.inf) if self.spans is not None else 0.0
        deviation, variant, min_time, max_time = self.deviation, self.variant, self.limits.min_time, \
            self.limits.max_time
        row = self.per_tag.get(tag_text(key)) if self.per_tag else None
        if row is not None:
            self.tags_from_file.add(row.tag)
            deviation = deviation if row.deviation is None else row.deviation
            variant = variant if row.variant is None else "classic" if row.variant == "classic" else "strict"
            min_time = min_time if row.min_time is None else row.min_time
            max_time = max_time if row.max_time is None else row.max_time
        return _Series(SwingingDoor(deviation.resolve(span, key), min_time=min_time, max_time=max_time,
                                    variant=variant))

    def _codes(self, chunk: Chunk) -> tuple[Int64Array, tuple[Int64Array, list[Any]] | None]:
        if chunk.tags is None:
            if not self.by_code:
                self.by_code.append(self._new_series(None))
            return np.zeros(chunk.rows, dtype=np.int64), None
        coded = self.tags.encode(chunk.tags)
        self.by_code.extend(self._new_series(tag) for tag in coded[1])
        return coded[0], coded

    def push(self, chunk: Chunk) -> Decision:
        start = self.rows
        self.unit = chunk.unit
        codes, coded = self._codes(chunk)
        exceptions = None
        if self.first_stage is not None:
            marks = np.zeros(chunk.rows, dtype=bool)
            marks[self.first_stage.push(chunk, coded)] = True
            exceptions = marks
        order = order_by_code(codes)
        bounds = np.searchsorted(codes[order], np.arange(len(self.by_code) + 1))
        kept: list[Int64Array] = []
        undecided: list[int] = []
        for code, series in enumerate(self.by_code):
            if bounds[code] < bounds[code + 1]:
                rows = order[bounds[code]:bounds[code + 1]].astype(np.int64)
                kept.append(self._walk(series, chunk, start, rows, exceptions))
            # A series without rows in this chunk keeps what it had undecided.
            undecided.extend(self._undecided(series))
        self.rows += chunk.rows
        found = np.sort(np.concatenate(kept)) if kept else _NONE
        return Decision(found, np.sort(np.asarray(undecided, dtype=np.int64)))

    def _walk(self, series: _Series, chunk: Chunk, start: int, rows: Int64Array,
              exceptions: Any) -> Int64Array:
        """File positions kept by feeding the door the series' `rows` of the chunk (or the first stage's
        survivors among them)."""
        positions = start + rows
        stamps, values, qualities = chunk.timestamps[rows], chunk.values[rows], _rows_of(chunk.qualities, rows)
        if exceptions is not None:
            marks = exceptions[rows]
            # A row goes on when it is an exception or the next row is one; the
            # last row waits for the next chunk's.
            passed = marks.copy()
            passed[:-1] |= marks[1:]
            waiting = series.waiting
            last = len(rows) - 1
            held = None if marks[last] else _Waiting(int(positions[last]), stamps[last:], values[last:],
                                                     _rows_of(qualities, np.array([last])))
            positions, stamps, values, qualities = (positions[passed], stamps[passed], values[passed],
                                                    _rows_of(qualities, np.flatnonzero(passed)))
            if waiting is not None and marks[0]:
                positions = np.concatenate([[waiting.position], positions]).astype(np.int64)
                stamps = np.concatenate([waiting.timestamps, stamps])
                values = np.concatenate([waiting.values, values])
                qualities = _joined(waiting.qualities, qualities)
            series.waiting = held
        return self._feed(series, positions, stamps, values, qualities)

    def _feed(self, series: _Series, positions: Int64Array, stamps: Any, values: Any, qualities: Any) -> Int64Array:
        if len(positions) == 0:
            return _NONE
        local = series.door.push(stamps, values, qualities, unit=self.unit)
        found = np.where(local >= series.fed, positions[np.maximum(local - series.fed, 0)], series.last_fed)
        series.fed += len(positions)
        series.last_fed = int(positions[-1])
        return found.astype(np.int64)

    @staticmethod
    def _undecided(series: _Series) -> list[int]:
        found = [] if series.door.pending is None else [series.last_fed]
        if series.waiting is not None:
            found.append(series.waiting.position)
        return found

    def finish(self) -> Int64Array:
        """File positions of the rows that the end of the input keeps: each series' last."""
        kept: list[Int64Array] = []
        for series in self.by_code:
            waiting = series.waiting
            if waiting is not None:
                series.waiting = None
                kept.append(self._feed(series, np.array([waiting.position], dtype=np.int64), waiting.timestamps,
                                       waiting.values, waiting.qualities))
            if series.door.pending is not None:
                kept.append(np.array([series.last_fed], dtype=np.int64))
                series.door.finish()
        return np.sort(np.concatenate(kept)) if kept else _NONE


@dataclass
class _Piece:
    """The candidate rows of a chunk not yet written: their file positions, whether each is kept, and whether
    it is still undecided."""

    chunk: Chunk
    positions: Int64Array
    kept: Any
    open: Any


class OrderedRows:
    """Writes kept rows to `output` in file order, holding back what follows an undecided row (see above)."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.pending: deque[_Piece] = deque()
        self.written = 0

    def add(self, chunk: Chunk, start: int, decision: Decision) -> None:
        kept, undecided = decision.kept, decision.undecided
        for piece in self.pending:
            piece.kept |= np.isin(piece.positions, kept)
            piece.open &= np.isin(piece.positions, undecided)
        own_kept = kept[kept >= start] - start
        own_open = undecided[undecided >= start] - start
        rows = np.union1d(own_kept, own_open).astype(np.int64)
        if len(rows):
            self.pending.append(_Piece(_compacted(chunk, rows), start + rows, np.isin(rows, own_kept),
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


def _compacted(chunk: Chunk, rows: Int64Array) -> Chunk:
    """The chunk's rows `rows` alone (their raw records only: what the writer needs)."""
    return Chunk(raw=compact_raw(chunk.raw, rows), rows=len(rows), timestamps=chunk.timestamps[rows],
                 values=chunk.values[rows], qualities=_rows_of(chunk.qualities, rows), tags=None)

"""dead-band compress --method swinging-door: the door streamed per series, the kept rows written in file order.

Every series (each tag with --by) has its own door.  For the strict and the
classic variant the doors of all series are carried natively from chunk to
chunk in one `DoorStates` (`StreamingDoor`): a chunk goes through all the
doors in one walk over its rows.  The reach variant keeps a trail of readings
a series, which `DoorStates` does not hold: a run with reach doors feeds one
`SwingingDoor` a series (`PerSeriesDoor`).  For two stages the dead band of
`StreamingSelection` runs first; the doors then take its exceptions, the row
before each and each series' last row, as `compress_frame` does in one call,
with min_time 0 (the dead band alone applies min_time, see
`door_stage_settings`).

A swinging door decides a series' last reading only when the series' next
reading comes (or the input ends, which keeps it), and so does the first
stage for the row before an exception.  Such a row can lie chunks back, with
kept rows of other tags after it, so the kept rows cannot be written as each
chunk comes.  `dead_band_tools.cli.selection.OrderedRows` keeps, of every
chunk not yet written, only its candidate rows (the kept ones and the
undecided ones, at most two a series, more for the reach variant: the
readings after its last candidate), and writes a chunk as soon as no row of
it or of an earlier chunk is undecided.  Memory is therefore the kept rows
after the oldest undecided row: one chunk's worth where every series comes
again within a chunk, more for a tag that falls silent for long (its last row
stays undecided until its next row or the end of the input).
"""
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from dead_band_tools import SwingingDoor
from dead_band_tools.cli.arguments import DeadBand, Deviation, Limits
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import Int64Array, order_by_code
from dead_band_tools.cli.defaults import TWO_STAGES
from dead_band_tools.cli.limits_file import LimitRow, TimeLimit, tag_text
from dead_band_tools.cli.retained import SpanTracker, StreamingSelection
from dead_band_tools.cli.selection import NONE as _NONE
from dead_band_tools.cli.selection import Decision
from dead_band_tools.cli.selection import rows_of as _rows_of
from dead_band_tools.cli.tag_coding import Coded, TagCodes
from dead_band_tools.parts import (
    DoorSettings,
    TimeUnit,
    Variant,
    checked_settings,
    columns,
    door_variant,
    native,
    resolved_settings,
)

# The variant whose trail DoorStates does not carry.
_TRAILING = "reach"


class StreamingDoor:
    """The swinging door, strict or classic (after the dead band, for two stages), over a file fed in chunks,
    one series or one per tag, every series' door in one native `DoorStates`; `push` and `finish` give file
    positions (counted from the first row).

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
        self.states = native.DoorStates()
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
            variant = variant if row.variant is None else door_variant(row.variant)
            min_time = min_time if row.min_time is None else row.min_time
            max_time = max_time if row.max_time is None else row.max_time
        # For two stages, the dead band alone applies min_time (see door_stage_settings).
        if self.first_stage is not None:
            min_time = 0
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
    # Readings given to the door so far, and the file positions of those it has undecided (by their positions
    # among the readings given to it).
    fed: int = 0
    undecided: dict[int, int] = field(default_factory=dict)
    waiting: _Waiting | None = None

    def file_positions(self, local: Int64Array, positions: Int64Array) -> Int64Array:
        """File positions of the door's `local` positions: those before the last push's `positions` are rows
        it had undecided."""
        found = positions[np.clip(local - self.fed, 0, max(len(positions) - 1, 0))] if len(positions) else local
        earlier = local < self.fed
        if earlier.any():
            found = np.where(earlier, [self.undecided.get(int(row), -1) for row in local], found)
        return np.asarray(found, dtype=np.int64)

    def remember_undecided(self, positions: Int64Array) -> None:
        """After a push of `positions`: the file positions of the rows the door has undecided."""
        local = np.asarray(self.door.undecided, dtype=np.int64)
        self.undecided = dict(zip(local.tolist(), self.file_positions(local, positions).tolist()))


def _joined(first: Any, second: Any) -> Any:
    if first is None or second is None:
        return second if first is None else first
    return np.concatenate([first, second])


class PerSeriesDoor:
    """The swinging door (after the dead band, for two stages) over a file fed in chunks, one `SwingingDoor` a
    series, one series or one per tag; `push` and `finish` give file positions (counted from the first row).
    It walks every variant, the reach variant's trail too (see `door_selection`).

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
            variant = variant if row.variant is None else door_variant(row.variant)
            min_time = min_time if row.min_time is None else row.min_time
            max_time = max_time if row.max_time is None else row.max_time
        # For two stages, the dead band alone applies min_time (see door_stage_settings).
        door_min_time = 0 if self.first_stage is not None else min_time
        return _Series(SwingingDoor(deviation.resolve(span, key), min_time=door_min_time, max_time=max_time,
                                    variant=variant))

    def _codes(self, chunk: Chunk, coded: Coded | None) -> tuple[Int64Array, Coded | None]:
        if chunk.tags is None:
            if not self.by_code:
                self.by_code.append(self._new_series(None))
            return np.zeros(chunk.rows, dtype=np.int64), None
        if coded is None:
            coded = self.tags.encode(chunk.tags)
        else:
            self.tags.add_new(coded[1])
        self.by_code.extend(self._new_series(tag) for tag in coded[1])
        return coded[0], coded

    def push(self, chunk: Chunk, coded: Coded | None = None) -> Decision:
        """`coded`: the chunk's tags as TagCodes.encode gave them, when the
        caller encoded them already (with codes in the same order)."""
        start = self.rows
        self.unit = chunk.unit
        codes, coded = self._codes(chunk, coded)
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
        found = series.file_positions(local, positions)
        series.remember_undecided(positions)
        series.fed += len(positions)
        return found

    @staticmethod
    def _undecided(series: _Series) -> list[int]:
        found = list(series.undecided.values())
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
                kept.append(series.file_positions(series.door.finish(), _NONE))
                series.undecided = {}
        return np.sort(np.concatenate(kept)) if kept else _NONE


def door_selection(method: str, deviation: Deviation, variant: Variant, dead_band: DeadBand, limits: Limits,
                   spans: SpanTracker | None,
                   per_tag: Mapping[str, LimitRow] | None = None) -> StreamingDoor | PerSeriesDoor:
    """The door of a run: the native many-series `StreamingDoor`, or `PerSeriesDoor` when any series may
    take the reach variant (the run's own or one of the limits file)."""
    rows = per_tag.values() if per_tag else ()
    if variant == _TRAILING or any(row.variant == _TRAILING for row in rows):
        return PerSeriesDoor(method, deviation, variant, dead_band, limits, spans, per_tag)
    return StreamingDoor(method, deviation, variant, dead_band, limits, spans, per_tag)

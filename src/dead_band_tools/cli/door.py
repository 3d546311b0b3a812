"""dead-band compress --method swinging-door: the door streamed per series, the kept rows written in file order.

Every series (each tag with --by) has its own door, of the run's variant or
the one its limits file names.  The doors of all series are carried natively
from chunk to chunk in one `DoorStates` (`StreamingDoor`), the reach
variant's trail of readings too: a chunk goes through all the doors in one
walk over its rows.  For two stages the dead band of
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
from typing import Any

import numpy as np

from dead_band_tools.cli.arguments import DeadBand, Deviation, Limits
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import Int64Array
from dead_band_tools.cli.defaults import TWO_STAGES
from dead_band_tools.cli.limits_file import LimitRow, TimeLimit, tag_text
from dead_band_tools.cli.retained import Spans, StreamingSelection
from dead_band_tools.cli.selection import NONE as _NONE
from dead_band_tools.cli.selection import Decision
from dead_band_tools.cli.tag_coding import Coded, TagCodes
from dead_band_tools.parts import (
    DoorSettings,
    Variant,
    checked_settings,
    columns,
    door_variant,
    native,
    resolved_settings,
)


def _span_of(spans: Spans | None, row: LimitRow | None, key: Any) -> float:
    """The span a tag's percentage deviation is of: the limits file's configured one, else the data's."""
    configured = None if row is None else row.configured_span()
    if configured is not None:
        return configured
    return spans.span(key, overflow=np.inf) if spans is not None else 0.0


class StreamingDoor:
    """The swinging door of any variant (after the dead band, for two stages), over a file fed in chunks,
    one series or one per tag, every series' door in one native `DoorStates`; `push` and `finish` give file
    positions (counted from the first row).

    `per_tag`: the limits of a limits file by tag text, over the others (a percentage needs `spans`); the
    first stage takes its dead band and time limits."""

    def __init__(self, method: str, deviation: Deviation, variant: Variant, dead_band: DeadBand, limits: Limits,
                 spans: Spans | None, per_tag: Mapping[str, LimitRow] | None = None) -> None:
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
        deviation, variant = self.deviation, self.variant
        min_time: TimeLimit = self.limits.min_time
        max_time: TimeLimit = self.limits.max_time
        row = self.per_tag.get(tag_text(key)) if self.per_tag else None
        span = _span_of(self.spans, row, key)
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
        # The readings that trail (the reach variant's) are undecided too, and may be kept by this push.
        self._room(max(3 * chunk.rows, 2 * len(self.states)) + self.states.trailing())
        kept = self.states.push(*prepared, codes, positions, exceptions, unit, self._kept, self._kept_codes)
        found = self._kept[:kept].copy()
        self._room(2 * len(self.states) + self.states.trailing())
        undecided = self.states.undecided(self._kept)
        self.rows += chunk.rows
        return Decision(found, self._kept[:undecided].copy())

    def finish(self) -> Int64Array:
        """File positions of the rows that the end of the input keeps: each series' last (in no order)."""
        self._room(2 * len(self.states) + self.states.trailing())
        kept = self.states.finish(self._kept, self._kept_codes)
        return self._kept[:kept].copy()


def door_selection(method: str, deviation: Deviation, variant: Variant, dead_band: DeadBand, limits: Limits,
                   spans: Spans | None, per_tag: Mapping[str, LimitRow] | None = None) -> StreamingDoor:
    """The door of a run: the native many-series `StreamingDoor`, for every variant (the run's own and those
    of the limits file)."""
    return StreamingDoor(method, deviation, variant, dead_band, limits, spans, per_tag)

"""The dead band over a file: the spans of its series and the streaming selection of their rows."""
import math
from collections.abc import Iterator, Mapping
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools import Compressor
from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.chunk import Chunk, ValueChunk
from dead_band_tools.cli.common import FloatArray, Int64Array
from dead_band_tools.cli.limits_file import LimitRow, TimeLimit, tag_text
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.tag_coding import Coded, TagCodes
from dead_band_tools.parts import checked_limits, columns, native, resolved


def span_of(values: FloatArray) -> float:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0
    found = float(finite.max()) - float(finite.min())
    return found if math.isfinite(found) else 0.0


class SpanTracker:
    """The smallest and largest finite value of each series, by code (0 without tags)."""

    def __init__(self) -> None:
        self.low = np.empty(0, dtype=np.float64)
        self.high = np.empty(0, dtype=np.float64)
        self.tags = TagCodes()

    def add(self, values: FloatArray, tags: Any, coded: Coded | None = None) -> None:
        """`coded`: the chunk's tags as TagCodes.encode gave them, when the
        caller encoded them already (with codes in the same order)."""
        if tags is None:
            codes = np.zeros(len(values), dtype=np.int64)
        elif coded is None:
            codes = self.tags.encode(tags)[0]
        else:
            codes = coded[0]
            self.tags.add_new(coded[1])
        count = max(len(self.tags), 1)
        if len(self.low) < count:
            grown = count - len(self.low)
            self.low = np.concatenate([self.low, np.full(grown, np.inf)])
            self.high = np.concatenate([self.high, np.full(grown, -np.inf)])
        finite = np.isfinite(values)
        np.minimum.at(self.low, codes[finite], values[finite])
        np.maximum.at(self.high, codes[finite], values[finite])

    def span(self, key: Any, overflow: float = 0.0) -> float:
        """The series' span; `overflow` when its difference overflows."""
        code = 0 if key is None else self.tags.codes.get(key)
        if code is None or code >= len(self.low) or self.low[code] > self.high[code]:
            return 0.0
        found = float(self.high[code]) - float(self.low[code])
        return found if math.isfinite(found) else overflow


class ConfiguredSpans:
    """One span for every series, configured (--span, or --high less --low) rather than measured."""

    def __init__(self, width: float) -> None:
        self.width = width

    def span(self, key: Any, overflow: float = 0.0) -> float:
        return self.width


# What a series' percentages are taken of: the span of its data, or the configured one.
Spans = SpanTracker | ConfiguredSpans


class ValueReadings(Protocol):
    """What a first pass over the values reads: a long file's source, or a wide one's readings."""

    @property
    def progress_unit(self) -> str: ...

    def progress_total(self) -> int | None: ...

    def progress_done(self) -> int: ...

    def value_chunks(self) -> Iterator[ValueChunk]: ...


def measure_spans(source: ValueReadings, progress: Progress) -> SpanTracker:
    """The span of every series: a first pass over the values (and tags)."""
    spans = SpanTracker()
    rows = 0
    with progress.stage("measuring spans", source.progress_total(), source.progress_unit) as bar:
        for chunk in source.value_chunks():
            spans.add(chunk.values, chunk.tags)
            rows += chunk.rows
            bar.update(source.progress_done, rows)
    return spans


def groups(tags: npt.NDArray[Any]) -> Iterator[tuple[Any, Int64Array]]:
    """Each tag of `tags` in order of first appearance, with its row positions in order."""
    codes, uniques = pd.factorize(pd.Series(tags, dtype=object), sort=False)
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(uniques) + 1))
    for index, key in enumerate(uniques):
        yield key, order[bounds[index]:bounds[index + 1]].astype(np.int64)


class StreamingSelection:
    """The selection of a whole file fed in chunks: one Compressor, or with
    tags the native states of every tag's series, carried from chunk to
    chunk and walked in one pass per chunk.  `push` gives the positions
    within the chunk of the rows retained, in order."""

    def __init__(self, dead_band: DeadBand, limits: Limits, spans: Spans | None,
                 per_tag: Mapping[str, LimitRow] | None = None) -> None:
        """`per_tag`: the limits of a limits file by tag text, over `dead_band`
        and `limits` (a percentage band needs `spans`)."""
        self.dead_band = dead_band
        self.limits = limits
        self.spans = spans
        self.per_tag = per_tag or {}
        # The tags of `per_tag` met in the input.
        self.tags_from_file: set[str] = set()
        self.single: Compressor | None = None
        self.states = native.SeriesStates()
        self.tags = TagCodes()
        self._out = np.empty(0, dtype=np.int64)
        # Checked limits by what they were checked from: the tags of a file
        # mostly share their limits, and checking them is most of the cost
        # of a tag met for the first time.
        self._checked: dict[tuple[Any, ...], Any] = {}

    @property
    def series(self) -> int:
        return len(self.tags) if self.single is None else 1

    def _limits_of(self, key: Any) -> tuple[Any, Any, Any]:
        dead_band = self.dead_band
        min_time: TimeLimit = self.limits.min_time
        max_time: TimeLimit = self.limits.max_time
        row = self.per_tag.get(tag_text(key)) if self.per_tag else None
        configured = None if row is None else row.configured_span()
        if configured is not None:
            found = configured
        else:
            found = self.spans.span(key) if self.spans is not None else 0.0
        if row is not None:
            self.tags_from_file.add(row.tag)
            dead_band = dead_band if row.dead_band is None else row.dead_band
            min_time = min_time if row.min_time is None else row.min_time
            max_time = max_time if row.max_time is None else row.max_time
        band = dead_band.resolve(found)
        # By type too: 1 and 1.0 are equal keys, but may not check alike.
        key = (type(band), band, type(min_time), min_time, type(max_time), max_time)
        given = self._checked.get(key)
        if given is None:
            given = self._checked[key] = checked_limits(band, min_time, max_time)
        return resolved(given, found)

    def push(self, chunk: Chunk, coded: Coded | None = None) -> Int64Array:
        """`coded`: the chunk's tags as TagCodes.encode gave them, when the
        caller encoded them already (with codes in the same order)."""
        if chunk.tags is None:
            if self.single is None:
                found = self.spans.span(None) if self.spans is not None else 0.0
                self.single = Compressor(dead_band=self.dead_band.resolve(found), min_time=self.limits.min_time,
                                         max_time=self.limits.max_time)
            return np.asarray(self.single.push(chunk.timestamps, chunk.values, chunk.qualities, unit=chunk.unit),
                              dtype=np.int64)
        codes, new = self.tags.encode(chunk.tags) if coded is None else coded
        if coded is not None:
            self.tags.add_new(new)
        if new and not self.per_tag and not self.dead_band.percent:
            # Every tag has the same limits: checked once for all.
            self.states.add(self._limits_of(new[0]), len(new))
        else:
            for tag in new:
                self.states.add(self._limits_of(tag))
        if len(self._out) < chunk.rows:
            self._out = np.empty(chunk.rows, dtype=np.int64)
        # The command line's columns are plain numpy arrays: no NA masks.
        (stamps, values, qualities, _, _), unit = columns(chunk.timestamps, chunk.values, chunk.qualities,
                                                          chunk.unit)
        kept = self.states.push(stamps, values, qualities, codes, unit, self._out)
        return self._out[:kept].copy()

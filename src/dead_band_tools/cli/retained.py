"""The retained rows: spans of the series, one Compressor per series, the summary of a run."""
import math
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools import Compressor
from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.common import FloatArray, Int64Array
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.reading import Chunk, Source


def span_of(values: FloatArray) -> float:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0
    found = float(finite.max()) - float(finite.min())
    return found if math.isfinite(found) else 0.0


class SpanTracker:
    def __init__(self) -> None:
        self.low: dict[Any, float] = {}
        self.high: dict[Any, float] = {}

    def add(self, key: Any, values: FloatArray) -> None:
        finite = values[np.isfinite(values)]
        if finite.size:
            low, high = float(finite.min()), float(finite.max())
            self.low[key] = min(low, self.low.get(key, low))
            self.high[key] = max(high, self.high.get(key, high))

    def span(self, key: Any) -> float:
        if key not in self.low:
            return 0.0
        found = self.high[key] - self.low[key]
        return found if math.isfinite(found) else 0.0


def measure_spans(source: Source) -> SpanTracker:
    """The span of every series: a first pass over the values (and tags)."""
    spans = SpanTracker()
    total = source.progress_total()
    progress = Progress("measuring spans", total)
    rows = 0
    try:
        for chunk in source.value_chunks():
            if chunk.tags is None:
                spans.add(None, chunk.values)
            else:
                for key, positions in groups(chunk.tags):
                    spans.add(key, chunk.values[positions])
            rows += chunk.rows
            progress.update(source.progress_done(), rows)
        progress.update(total, rows, final=True)
    finally:
        progress.close()
    return spans


def groups(tags: npt.NDArray[Any]) -> Iterator[tuple[Any, Int64Array]]:
    """Each tag of `tags` in order of first appearance, with its row positions in order."""
    codes, uniques = pd.factorize(pd.Series(tags, dtype=object), sort=False)
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(uniques) + 1))
    for index, key in enumerate(uniques):
        yield key, order[bounds[index]:bounds[index + 1]].astype(np.int64)


class StreamingSelection:
    """One Compressor for the file, or one per tag; `push` gives the
    positions within the chunk of the rows it retains, in order."""

    def __init__(self, dead_band: DeadBand, limits: Limits, spans: SpanTracker | None) -> None:
        self.dead_band = dead_band
        self.limits = limits
        self.spans = spans
        self.compressors: dict[Any, Compressor] = {}

    def _compressor(self, key: Any) -> Compressor:
        compressor = self.compressors.get(key)
        if compressor is None:
            found = self.spans.span(key) if self.spans is not None else 0.0
            compressor = Compressor(dead_band=self.dead_band.resolve(found), min_time=self.limits.min_time,
                                    max_time=self.limits.max_time)
            self.compressors[key] = compressor
        return compressor

    def push(self, chunk: Chunk) -> Int64Array:
        if chunk.tags is None:
            kept = self._compressor(None).push(chunk.timestamps, chunk.values, chunk.qualities)
            return np.asarray(kept, dtype=np.int64)
        parts = []
        for key, rows in groups(chunk.tags):
            local = self._compressor(key).push(chunk.timestamps[rows], chunk.values[rows], chunk.qualities[rows])
            parts.append(rows[np.asarray(local, dtype=np.int64)])
        if not parts:
            return np.empty(0, dtype=np.int64)
        return np.sort(np.concatenate(parts))


def ratio_text(rows_in: int, rows_out: int) -> str:
    if rows_out == 0:
        return "n/a (no rows)"
    return f"{rows_in / rows_out:.1f}:1, {rows_out / rows_in:.2%} of rows kept"


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def print_summary(rows_in: int, rows_out: int, seconds: float, extra: Sequence[tuple[str, str]] = ()) -> None:
    lines = [("rows in", f"{rows_in:,}"), ("rows out", f"{rows_out:,}"), ("ratio", ratio_text(rows_in, rows_out)),
             ("time", _duration(seconds)), *extra]
    width = max(len(key) for key, _ in lines) + 1
    for key, value in lines:
        print(f"{key + ':':<{width}} {value}")


def dead_band_text(dead_band: DeadBand, spans: SpanTracker | None, by_tag: bool) -> str:
    if not dead_band.percent:
        return f"{dead_band}"
    if by_tag or spans is None:
        return f"{dead_band} of each tag's span"
    found = spans.span(None)
    return f"{dead_band} of the span {found:g} = {dead_band.resolve(found):g}"

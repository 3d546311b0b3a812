"""The retained rows: spans of the series, the streaming selection, the summary of a run."""
import collections
import json
import math
from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools import Compressor, _native
from dead_band_tools._columns import columns
from dead_band_tools._limits import checked_limits, resolved
from dead_band_tools._tag_codes import TextTagCoder, is_byte_strings
from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.common import CliError, FloatArray, Int64Array, short_number
from dead_band_tools.cli.limits_file import LimitRow, TimeLimit, tag_text
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.reading import Chunk, Source
from dead_band_tools.cli.stopping import result_of

# A chunk's tags as TagCodes.encode gives them: each row's code, the new tags.
Coded = tuple[Int64Array, list[Any]]


def span_of(values: FloatArray) -> float:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0
    found = float(finite.max()) - float(finite.min())
    return found if math.isfinite(found) else 0.0


class TagCodes:
    """Codes 0, 1, ... for the tags in order of first appearance, the same
    from chunk to chunk.  Text and binary tags are coded natively, a hash
    look-up a row (none for a row whose tag is the row before's); tags of
    other types cost a chunk a dictionary encoding and a look-up of its
    distinct tags in pyarrow.  Only tags met for the first time go through
    Python."""

    def __init__(self) -> None:
        self.codes: dict[Any, int] = {}
        # The tags met so far, in code order (tags of other types).
        self.known: Any = None
        self._native: TextTagCoder | None = None

    def __len__(self) -> int:
        return len(self.codes)

    def encode(self, tags: Any) -> Coded:
        """Each row's code, and the tags first met in this chunk (their codes
        follow those of the tags met before)."""
        if is_byte_strings(tags.type) and (self._native is not None or not self.codes):
            return self._encode_native(tags)
        if self._native is not None:
            raise TypeError(f"tags of type {tags.type} after text tags")
        encoded = tags.dictionary_encode()
        distinct = encoded.dictionary
        found = self._positions(distinct)
        unseen = distinct.filter(found.is_null()) if found.null_count else distinct.slice(0, 0)
        new = unseen.to_pylist()
        if new:
            self.add_new(new)
            self.known = unseen if self.known is None else pa.concat_arrays([self.known, unseen])
            found = self._positions(distinct)
        lookup = np.asarray(found.to_numpy(zero_copy_only=False), dtype=np.int64)
        return lookup[encoded.indices.to_numpy(zero_copy_only=False)], new

    def _positions(self, distinct: Any) -> Any:
        if self.known is None:
            return pa.nulls(len(distinct), pa.int32())
        return pc.index_in(distinct, value_set=self.known)

    def _encode_native(self, tags: Any) -> tuple[Int64Array, list[Any]]:
        if self._native is None:
            self._native = TextTagCoder()
        codes, new = self._native.code(tags)
        self.add_new(new)
        return codes, new

    def find_ahead(self, tags: Any, pool: ThreadPoolExecutor) -> "Future[tuple[Int64Array, int]] | None":
        """The look-up of a chunk's known tags, started on `pool`, for
        `finish`: where the native coder codes text tags already (after the
        first chunk), and the tags are plain text, not a dictionary (whose
        coding costs a look-up per entry only); else None."""
        native = self._native
        if native is None or pa.types.is_dictionary(tags.type) or not is_byte_strings(tags.type):
            return None
        return pool.submit(native.find, tags)

    def finish(self, tags: Any, found: "Future[tuple[Int64Array, int]] | None") -> Coded:
        """What `encode(tags)` gives, from the look-up `find_ahead` started
        (None: none was); call it for the chunks in their order."""
        if found is None:
            return self.encode(tags)
        assert self._native is not None
        codes, new = self._native.complete(tags, result_of(found))
        self.add_new(new)
        return codes, new

    def add_new(self, new: list[Any]) -> None:
        """Tags met for the first time, none of them known: the next codes."""
        first = len(self.codes)
        self.codes.update(zip(new, range(first, first + len(new))))


# Chunks whose tags are being coded while the caller works on the one
# before, and the threads that look up their known tags meanwhile: with
# tens of thousands of tags a look-up a row costs a chunk more than its
# walk, and done in chunk order on one thread it held the run back.
CODED_AHEAD = 3
FINDERS = 3


def coded_ahead(chunks: Iterable[Chunk]) -> Generator[tuple[Chunk, Coded | None], None, None]:
    """Each chunk with its tags coded (None for a chunk without tags), the
    tags of the next CODED_AHEAD chunks being coded on threads of their own
    while the caller works on this one (the native coder runs without the
    interpreter lock): their known tags looked up on FINDERS threads at
    once, then the rest coded one chunk after another, in file order, so
    the codes are those of one TagCodes over the whole file.

    An error reading a chunk is raised after the chunks before it have been
    handed over, as it would be without the threads ahead; an error coding
    a chunk is raised when that chunk is due."""
    tags = TagCodes()
    rows = iter(chunks)
    with ThreadPoolExecutor(max_workers=FINDERS, thread_name_prefix="dead-band-tag-find") as finders, \
            ThreadPoolExecutor(max_workers=1, thread_name_prefix="dead-band-tags") as coder:
        pending: collections.deque[tuple[Chunk, Future[Coded] | None]] = collections.deque()
        while True:
            try:
                chunk = next(rows)
            except StopIteration:
                break
            except BaseException:
                while pending:
                    yield _handed_over(pending.popleft())
                raise
            ahead = None
            if chunk.tags is not None:
                ahead = coder.submit(tags.finish, chunk.tags, tags.find_ahead(chunk.tags, finders))
            pending.append((chunk, ahead))
            if len(pending) > CODED_AHEAD:
                yield _handed_over(pending.popleft())
        while pending:
            yield _handed_over(pending.popleft())


def _handed_over(pending: tuple[Chunk, "Future[Coded] | None"]) -> tuple[Chunk, Coded | None]:
    chunk, ahead = pending
    return chunk, None if ahead is None else result_of(ahead)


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


def measure_spans(source: Source, progress: Progress) -> SpanTracker:
    """The span of every series: a first pass over the values (and tags)."""
    spans = SpanTracker()
    rows = 0
    with progress.stage("measuring spans", source.progress_total()) as bar:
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

    def __init__(self, dead_band: DeadBand, limits: Limits, spans: SpanTracker | None,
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
        self.states = _native.SeriesStates()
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
        found = self.spans.span(key) if self.spans is not None else 0.0
        dead_band = self.dead_band
        min_time: TimeLimit = self.limits.min_time
        max_time: TimeLimit = self.limits.max_time
        row = self.per_tag.get(tag_text(key)) if self.per_tag else None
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


def ratio_text(rows_in: int, rows_out: int) -> str:
    if rows_out == 0:
        return "n/a (no rows)"
    return f"{rows_in / rows_out:.1f}:1, {rows_out / rows_in:.2%} of rows kept"


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def print_summary(rows_in: int, rows_out: int, seconds: float, extra: Sequence[tuple[str, str]] = (),
                  stream: Any = None) -> None:
    lines = [("rows in", f"{rows_in:,}"), ("rows out", f"{rows_out:,}"), ("ratio", ratio_text(rows_in, rows_out)),
             ("time", _duration(seconds)), *extra]
    width = max(len(key) for key, _ in lines) + 1
    for key, value in lines:
        print(f"{key + ':':<{width}} {value}", file=stream)


def write_summary_json(path: Path, summary: dict[str, Any], shown: Path) -> None:
    """The summary of a run as JSON, for scripts, written at `path` (a
    temporary, or the file itself); a failure names `shown`, the file the
    user named."""
    try:
        with open(path, "w", encoding="utf-8") as file:
            file.write(json.dumps(summary, indent=2) + "\n")
    except OSError as exc:
        raise CliError(f"{shown}: cannot write: {exc.strerror or exc}") from None


def dead_band_text(dead_band: DeadBand, spans: SpanTracker | None, by_tag: bool) -> str:
    if not dead_band.percent:
        return f"{dead_band}"
    if by_tag or spans is None:
        return f"{dead_band} of each tag's span"
    found = spans.span(None)
    return f"{dead_band} of the span {short_number(found)} = {short_number(dead_band.resolve(found))}"


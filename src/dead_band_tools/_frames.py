"""compress_frame for one series in a table, compress_tags for many."""
from __future__ import annotations

import itertools
import operator
import os
import sys
from collections.abc import Hashable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Protocol, TypeAlias, TypeVar, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools import _native
from dead_band_tools._bands import Band, Codes, configured_span
from dead_band_tools._columns import Column, TimeUnit, columns, index_array
from dead_band_tools._durations import Duration
from dead_band_tools._limits import (
    CheckedLimits,
    GroupLimits,
    Limit,
    TagLimits,
    checked_limits,
    resolved_group_limits,
    tag_limits,
)
from dead_band_tools._mistakes import warn_if_january_1970, warn_if_tags
from dead_band_tools._streaming import selected
from dead_band_tools._swinging_door import (
    Deviation,
    Method,
    Variant,
    check_method,
    checked_settings,
    frame_positions,
    tag_positions,
    tag_settings,
)
from dead_band_tools._tag_codes import TextTagCoder
from dead_band_tools._zones import local_to_utc

# Batches per worker thread: small enough to even out tags of different
# lengths, large enough that each batch is one long native call.
_BATCHES_PER_WORKER = 4
# Rows of the smallest batch worth a thread: some milliseconds of the
# native walk.  Below it, starting the threads and the batches' calls cost
# more than the walk they share (a table of 10^5 rows takes 4 times as long
# on 15 threads as on one, one of 10^6 rows in 3 batches 1.3 times).
_MIN_BATCH_ROWS = 2**20
# Rows read from each mark on to tell interleaved tags from tag blocks.
_SAMPLED_ROWS = 64


class Table(Protocol):
    """A pandas or polars DataFrame."""

    @property
    def columns(self) -> Any: ...
    def __len__(self) -> int: ...
    def __getitem__(self, name: str, /) -> Any: ...


TableT = TypeVar("TableT", bound=Table)
# Rows [begin, end) holding the codes first_code to end_code - 1: (begin, end, first_code, end_code).
Batch: TypeAlias = tuple[int, int, int, int]


def take_rows(df: TableT, positions: npt.NDArray[np.int64]) -> TableT:
    """The rows of `df` at `positions`, as a new table of the same kind."""
    if isinstance(df, pd.DataFrame):
        return cast(TableT, df.iloc[positions])
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(df, polars.DataFrame):
        return cast(TableT, df[positions])
    raise TypeError(f"expected a pandas or polars DataFrame, not {type(df).__name__}")


def _is_polars(df: object) -> bool:
    polars = sys.modules.get("polars")
    return polars is not None and isinstance(df, polars.DataFrame)


def _column(df: Table, name: str, argument: str) -> Any:
    try:
        return df[name]
    except KeyError:
        raise KeyError(f"no column {name!r} ({argument}={name!r})") from None


def table_columns(df: Table, timestamp: str | None, value: str, quality: str | None) -> tuple[Column, Column,
                                                                                               Column | None]:
    """(timestamps, values, qualities or None) of a table; timestamp=None reads the index."""
    stamps: Column
    if timestamp is None:
        if _is_polars(df) or not isinstance(df, pd.DataFrame):
            raise TypeError("timestamp=None reads a pandas DatetimeIndex; this table has no index")
        if not isinstance(df.index, pd.DatetimeIndex):
            raise TypeError(f"timestamp=None reads the timestamps from a DatetimeIndex, but the index is a "
                            f"{type(df.index).__name__}")
        stamps = df.index
    elif isinstance(df, pd.DataFrame) and timestamp not in df.columns and isinstance(df.index, pd.DatetimeIndex):
        raise KeyError(f"no column {timestamp!r} (timestamp={timestamp!r}); to read the timestamps from the "
                       f"DatetimeIndex, pass timestamp=None")
    else:
        stamps = _column(df, timestamp, "timestamp")
    qualities = None if quality is None else _column(df, quality, "quality")
    return stamps, _column(df, value, "value"), qualities


def compress_frame(df: TableT, *, method: Method = "dead-band", dead_band: Band = 1e-6,
                   deviation: Deviation | None = None, min_time: Duration = 0, max_time: Duration = 3600,
                   variant: Variant = "strict", timestamp: str | None = "Timestamp", value: str = "Value",
                   quality: str | None = "Quality", unit: TimeUnit = "ms", tz: str | None = None,
                   span: Limit | None = None, low: Limit | None = None, high: Limit | None = None) -> TableT:
    """The rows of `df` that dead-band compression retains, as a new DataFrame.

    `method` "dead-band" (the default) is the rule of `select`;
    "swinging-door" keeps the rows of `swinging_door` with `deviation` and
    `variant` (a deviation of "0.5%" is that share of the values' finite
    span, as for a dead band); "dead-band+swinging-door" runs both as a historian does: the
    dead band first, which also passes on the row before each row it keeps
    and the last row, then the swinging door on those rows, so that the
    straight line between kept rows stays within deviation + 2 x dead band
    (2 x deviation for classic) of every reading (for timestamps that rise
    strictly).  `max_time` applies to both stages, `min_time` to the dead
    band alone; with `min_time` > 0 the bound covers the readings more than
    `min_time` after the last exception before them, and the exceptions.

    `df` is a pandas or polars DataFrame with the columns named by
    `timestamp`, `value` and `quality` (by default "Timestamp", "Value" and
    "Quality"); ``timestamp=None`` reads the timestamps from a pandas
    DatetimeIndex instead, and ``quality=None`` compresses without a
    quality (one constant quality).  Dtypes, limits, `unit` and `tz` as for
    `select` (so datetime64 timestamps are converted exactly to
    milliseconds, truncated toward zero, and a dead band of "0.5%" is that
    share of the values' finite span).  `span`, or `low` and `high`, is
    the configured span of the series, as for `select`: a percentage dead
    band or deviation is then that share of it, not of the values' span.
    The result has all of `df`'s
    columns with their dtypes, and for pandas the original index labels of
    the retained rows.  `df` itself is left unchanged, unlike with
    `dead_band.compress_dataframe_cython`.
    """
    check_method(method, deviation)
    stamps, values, qualities = table_columns(df, timestamp, value, quality)
    configured = configured_span(span, low, high)
    settings = (None if method == "dead-band" else
                checked_settings(deviation, min_time, max_time, variant, span=configured))
    limits = checked_limits(dead_band, min_time, max_time, span=configured)
    prepared, native_unit = columns(local_to_utc(stamps, tz), values, qualities, unit)
    if settings is None:
        positions = selected(prepared, native_unit, limits)
    else:
        positions = frame_positions(prepared, native_unit, method, limits, settings)
    kept = take_rows(df, positions)
    warn_if_january_1970(prepared[0], native_unit, unit)
    warn_if_tags(df, prepared[0], {timestamp, value, quality})
    return kept


def all_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _worker_count(workers: int | None) -> int:
    if workers is None:
        return all_cores()
    count = operator.index(workers)
    if count < 1:
        raise ValueError(f"workers must be at least 1, got {count}")
    return count


# Stands for the missing tag among the unique tags; no limits mapping names it.
_MISSING_TAG = object()


@dataclass(frozen=True)
class CodedTags:
    """Each row's tag as a code: code c is the tag found[c], and when `missing`, the rows with a missing tag share
    code len(found)."""

    codes: Codes
    found: Sequence[Hashable] | pd.Index
    missing: bool

    @property
    def count(self) -> int:
        return len(self.found) + self.missing

    def uniques(self) -> list[Hashable]:
        """The tag of each code, _MISSING_TAG for the missing tags' code, as Python objects (one per code:
        for many tags, this costs more than coding them)."""
        tags = list(self.found)
        return [*tags, _MISSING_TAG] if self.missing else tags


def _tag_codes(tags: Any) -> tuple[Codes, list[Hashable]]:
    """(codes, unique tags): code c is the tag uniques[c]; missing tags share one code."""
    coded = _coded_tags(tags)
    return coded.codes, coded.uniques()


def _coded_tags(tags: Any) -> CodedTags:
    """The codes of a tag column, the distinct tags left as the coder found them.

    A categorical's codes are used at whatever width they have, as the
    native walk reads them; the missing tags' code, one past the last
    category, widens them where it does not fit.
    """
    arrow_coded = _arrow_text_codes(tags)
    codes: Codes
    found: Sequence[Hashable] | pd.Index
    if arrow_coded is not None:
        codes, found = arrow_coded
    elif isinstance(tags, pd.Series) and isinstance(tags.dtype, pd.CategoricalDtype):
        codes = cast(Codes, tags.cat.codes.to_numpy())
        found = tags.cat.categories
    else:
        if not isinstance(tags, (pd.Series, pd.Index, np.ndarray)):
            tags = np.asarray(tags.to_numpy()) if hasattr(tags, "to_numpy") else np.asarray(tags)
        codes, found = pd.factorize(tags)
    # min() passes over the codes without a mask of their size.
    if not len(codes) or codes.min() >= 0:
        return CodedTags(codes, found, False)
    missing = codes < 0
    # A new array: a categorical's codes are the column's own.
    width = _width_holding(codes.dtype, len(found))
    codes = np.where(missing, np.array(len(found), dtype=width), codes.astype(width, copy=False))
    return CodedTags(codes, found, True)


def _width_holding(dtype: np.dtype[Any], code: int) -> np.dtype[Any]:
    """`dtype` if it holds `code`, else the narrowest wider signed integer dtype that does.

    A categorical's codes need not be of the narrowest width for its
    categories: set_categories(..., rename=True) keeps the old width.
    """
    widths = (np.int8, np.int16, np.int32, np.int64)
    return next(np.dtype(width) for width in widths
                if np.dtype(width).itemsize >= dtype.itemsize and np.iinfo(width).max >= code)


def _arrow_text_codes(tags: Any) -> tuple[npt.NDArray[np.int64], list[Hashable]] | None:
    """The codes and unique tags of a pyarrow-backed text Series without
    missing tags (pandas' str dtype with pyarrow), as pd.factorize gives
    them, by the native coder over the Arrow buffers; None for any other
    column."""
    if not isinstance(tags, pd.Series) or not isinstance(tags.dtype, (pd.StringDtype, pd.ArrowDtype)):
        return None
    to_arrow = getattr(tags.array, "__arrow_array__", None)
    if to_arrow is None:
        return None
    chunked = to_arrow()
    if chunked.null_count or not _is_text(chunked.type):
        return None
    coder = TextTagCoder()
    pieces = [coder.code(chunk) for chunk in chunked.chunks]
    codes = np.concatenate([piece[0] for piece in pieces]) if pieces else np.empty(0, dtype=np.int64)
    return codes, list(itertools.chain.from_iterable(piece[1] for piece in pieces))


def _is_text(kind: Any) -> bool:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind))


def named_limits(limits: TagLimits, defaults: Mapping[str, object]) -> dict[Hashable, CheckedLimits]:
    """The checked limits of each tag that `limits` names (its entry over `defaults`), also of tags that a
    table lacks."""
    if not isinstance(limits, Mapping):
        raise TypeError(f"limits must be a mapping from tag to limits, not {type(limits).__name__}")
    return {tag: tag_limits(spec, defaults, tag) for tag, spec in limits.items()}


def group_limits(tags: CodedTags, limits: TagLimits | None, defaults: Mapping[str, object]) -> GroupLimits:
    """The checked limits of each tag's code (`limits` over `defaults`), a percentage band not yet worked out.

    Only the tags that `limits` names get limits of their own; the tags are
    made Python objects only to find those.
    """
    default = checked_limits(defaults["dead_band"], defaults["min_time"], defaults["max_time"],
                             span=cast(float | None, defaults.get("span")))
    if limits is None:
        return GroupLimits(default, {}, tags.count)
    per_tag = named_limits(limits, defaults)
    if not per_tag:
        return GroupLimits(default, {}, tags.count)
    own = {code: per_tag[tag] for code, tag in enumerate(tags.uniques())
           if tag is not _MISSING_TAG and tag in per_tag}
    return GroupLimits(default, own, tags.count)


def _block_batches(codes: Codes, batches: int) -> list[Batch]:
    """Pieces (begin, end, first_code, end_code) cutting the table at tag boundaries,
    on the guess that each tag's rows form one block (codes never fall).

    Rows [begin, end) then hold only the codes first_code to end_code - 1
    when the guess holds; the native walk checks it inside each piece and
    returns None where it fails.  Across the cuts it always holds: the
    binary search ends between neighbours with codes[cut - 1] <= mark's
    code < codes[cut], so the pieces' codes never overlap.
    """
    rows = len(codes)
    marks = np.arange(0, batches + 1, dtype=np.int64) * (rows - 1) // batches
    # The marks and the rows just after them: where the codes fall already
    # there, the tags are interleaved, and trying the pieces would cost the
    # threads' start for nothing.
    sampled = np.unique(np.minimum(marks[:, None] + np.arange(_SAMPLED_ROWS), rows - 1))
    if np.any(np.diff(codes[sampled]) < 0):
        return []
    cuts = np.searchsorted(codes, codes[marks[1:-1]], side="right")
    edges = [0, *np.unique(cuts[(cuts > 0) & (cuts < rows)]).tolist(), rows]
    return [(begin, end, int(codes[begin]), int(codes[end - 1]) + 1) for begin, end in zip(edges[:-1], edges[1:])]


def compress_tags(df: TableT, by: str = "Tag", *, method: Method = "dead-band", dead_band: Band = 1e-6,
                  deviation: Deviation | None = None, min_time: Duration = 0, max_time: Duration = 3600,
                  variant: Variant = "strict", limits: TagLimits | None = None, workers: int | None = None,
                  timestamp: str | None = "Timestamp", value: str = "Value", quality: str | None = "Quality",
                  unit: TimeUnit = "ms", tz: str | None = None, span: Limit | None = None,
                  low: Limit | None = None, high: Limit | None = None) -> TableT:
    """Dead-band compression of every tag's series in a long table, in parallel threads.

    The rows of each distinct value of column `by` form one series, in the
    order in which they appear in `df`; each series is compressed on its
    own, exactly as `compress_frame` would compress it alone.  The result is
    a new DataFrame of the retained rows of all tags, ordered as the input:
    a retained row comes before another exactly when it does so in `df`.
    Rows with a missing tag (NaN, None) form one series of their own.

    `limits` maps a tag to a mapping with some of "dead_band", "min_time"
    and "max_time"; the keyword arguments fill in what it leaves out and
    apply to tags it does not name.  Every entry is checked, also for tags
    that `df` lacks.  A percentage dead band ("0.5%") is worked out on each
    tag's own span, or on the tag's configured span: its entry's "span", or
    "low" and "high" (finite, span more than 0, low less than high, not
    both kinds), else the `span` (or `low` and `high`) keywords for all
    tags; such a tag needs no pass over its values.  `timestamp=None`,
    `quality=None`, `unit` and `tz` as for `compress_frame`.

    `workers` is the number of threads (None: all cores of this process).
    The native loop runs without the interpreter lock.  When each tag's rows
    lie in one contiguous block (a table sorted by tag), the table is cut at
    tag boundaries and the pieces run in parallel, each of about 10^6 rows
    at least (smaller tables run in one pass, which is faster for them
    than starting the threads would be); tags interleaved in time
    are compressed in one pass that keeps every tag's last retained row,
    which reads each row once and is bound by memory, not by a core.
    Grouping the tags (a categorical `by` column is the fastest) and taking
    the retained rows run on the calling thread.  Column dtypes and limits
    are as for `select` (datetime64 timestamps converted exactly to
    milliseconds, truncated toward zero); `df` is left unchanged.

    `method`, `deviation` and `variant` as for `compress_frame`; with a
    swinging-door method `limits` may also set a tag's "deviation" (a
    percentage deviation is worked out on each tag's own span), and each
    tag's rows are walked where they lie, the tags in parallel threads.

    Qualities of any kind, and the warning of timestamps within January
    1970, as for `compress_frame`.
    """
    check_method(method, deviation)
    count = _worker_count(workers)
    defaults = {"dead_band": dead_band, "min_time": min_time, "max_time": max_time,
                "span": configured_span(span, low, high)}
    stamps, values, qualities = table_columns(df, timestamp, value, quality)
    prepared, native_unit = columns(local_to_utc(stamps, tz), values, qualities, unit)
    tags = _coded_tags(_column(df, by, "by"))
    codes = tags.codes
    if method != "dead-band":
        uniques = tags.uniques()
        settings = tag_settings(limits, dict(defaults, deviation=deviation, variant=variant), uniques)
        names = [None if tag is _MISSING_TAG else tag for tag in uniques]
        kept = take_rows(df, tag_positions(prepared, native_unit, codes, settings, method, count, names))
        warn_if_january_1970(prepared[0], native_unit, unit)
        return kept
    series_limits = resolved_group_limits(group_limits(tags, limits, defaults), prepared[1], prepared[3], codes)

    def run_block(batch: Batch) -> _native.RowIndices | None:
        """The retained rows of one piece; None if its tags are not one block each after all."""
        begin, end, first_code, end_code = batch
        return _native.select_coded(*prepared, codes, first_code, series_limits[first_code:end_code], native_unit,
                                    begin, end, True)

    parts: list[_native.RowIndices] | None = None
    batch_count = min(count * _BATCHES_PER_WORKER, len(codes) // _MIN_BATCH_ROWS) if count > 1 else 0
    batches = _block_batches(codes, batch_count) if batch_count > 1 else []
    if len(batches) > 1:
        with ThreadPoolExecutor(max_workers=min(count, len(batches))) as pool:
            found = list(pool.map(run_block, batches))
        parts = [part for part in found if part is not None]
        if len(parts) < len(found):
            parts = None
    if parts is None:
        # One pass over all rows in order, carrying every tag's last retained row.
        parts = [_native.select_coded(*prepared, codes, 0, series_limits, native_unit, 0, len(codes), False)]
    # Consecutive row ranges, each ascending: already in input order.
    kept = take_rows(df, np.concatenate([index_array(part) for part in parts]))
    warn_if_january_1970(prepared[0], native_unit, unit)
    return kept

"""compress_frame for one series in a table, compress_tags for many."""
import operator
import os
import sys
from collections.abc import Hashable, Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Protocol, TypeAlias, TypeVar, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools import _native
from dead_band_tools._columns import columns, index_array
from dead_band_tools._limits import ExactLimits, Limit, TagLimits, native_limits, tag_limits
from dead_band_tools._streaming import select

# Batches per worker thread: small enough to even out tags of different
# lengths, large enough that each batch is one long native call.
_BATCHES_PER_WORKER = 4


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


def compress_frame(df: TableT, *, dead_band: Limit = 1e-6, min_time: Limit = 0, max_time: Limit = 3600,
                   timestamp: str = "Timestamp", value: str = "Value", quality: str = "Quality") -> TableT:
    """The rows of `df` that dead-band compression retains, as a new DataFrame.

    `df` is a pandas or polars DataFrame with the columns named by
    `timestamp`, `value` and `quality` (by default "Timestamp", "Value" and
    "Quality"; their dtypes and the limits as for `select`, so datetime64
    timestamps are converted exactly to milliseconds, truncated toward
    zero).  The result has all of `df`'s columns with their dtypes, and for
    pandas the original index labels of the retained rows.  `df` itself is
    left unchanged, unlike with `dead_band.compress_dataframe_cython`.
    """
    positions = select(df[timestamp], df[value], df[quality], dead_band=dead_band, min_time=min_time,
                       max_time=max_time)
    return take_rows(df, positions)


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


def _tag_codes(tags: Any) -> tuple[npt.NDArray[np.int64], list[Hashable]]:
    """(int64 codes, unique tags): code c is the tag uniques[c]; missing tags share one code."""
    if isinstance(tags, pd.Series) and isinstance(tags.dtype, pd.CategoricalDtype):
        codes = tags.cat.codes.to_numpy().astype(np.int64)
        uniques = list(tags.cat.categories)
    else:
        if not isinstance(tags, (pd.Series, pd.Index, np.ndarray)):
            tags = np.asarray(tags.to_numpy()) if hasattr(tags, "to_numpy") else np.asarray(tags)
        codes, found = pd.factorize(tags)
        codes = codes.astype(np.int64, copy=False)
        uniques = list(found)
    missing = codes < 0
    if missing.any():
        codes[missing] = len(uniques)
        uniques.append(_MISSING_TAG)
    return codes, uniques


def group_limits(uniques: list[Hashable], limits: TagLimits | None,
                 defaults: Mapping[str, Limit]) -> list[ExactLimits]:
    """The native limits of each of the `uniques` tags (`limits` over `defaults`)."""
    default = native_limits(**defaults)
    if limits is None:
        return [default] * len(uniques)
    if not isinstance(limits, Mapping):
        raise TypeError(f"limits must be a mapping from tag to limits, not {type(limits).__name__}")
    # Every entry is checked, also for tags that the table lacks.
    per_tag = {tag: tag_limits(spec, defaults, tag) for tag, spec in limits.items()}
    return [default if tag is _MISSING_TAG else per_tag.get(tag, default) for tag in uniques]


def _block_batches(codes: npt.NDArray[np.int64], batches: int) -> list[Batch]:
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
    if np.any(np.diff(codes[marks]) < 0):
        # Falling already at the marks: interleaved, not worth trying.
        return []
    cuts = np.searchsorted(codes, codes[marks[1:-1]], side="right")
    edges = [0, *np.unique(cuts[(cuts > 0) & (cuts < rows)]).tolist(), rows]
    return [(begin, end, int(codes[begin]), int(codes[end - 1]) + 1) for begin, end in zip(edges[:-1], edges[1:])]


def compress_tags(df: TableT, by: str = "Tag", *, dead_band: Limit = 1e-6, min_time: Limit = 0,
                  max_time: Limit = 3600, limits: TagLimits | None = None, workers: int | None = None,
                  timestamp: str = "Timestamp", value: str = "Value", quality: str = "Quality") -> TableT:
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
    that `df` lacks.

    `workers` is the number of threads (None: all cores of this process).
    The native loop runs without the interpreter lock.  When each tag's rows
    lie in one contiguous block (a table sorted by tag), the table is cut at
    tag boundaries and the pieces run in parallel; tags interleaved in time
    are compressed in one pass that keeps every tag's last retained row,
    which reads each row once and is bound by memory, not by a core.
    Grouping the tags (a categorical `by` column is the fastest) and taking
    the retained rows run on the calling thread.  Column dtypes and limits
    are as for `select` (datetime64 timestamps converted exactly to
    milliseconds, truncated toward zero); `df` is left unchanged.
    """
    count = _worker_count(workers)
    defaults = {"dead_band": dead_band, "min_time": min_time, "max_time": max_time}
    stamps, values, qualities, unit = columns(df[timestamp], df[value], df[quality])
    codes, uniques = _tag_codes(df[by])
    series_limits = group_limits(uniques, limits, defaults)

    def run_block(batch: Batch) -> _native.RowIndices | None:
        """The retained rows of one piece; None if its tags are not one block each after all."""
        begin, end, first_code, end_code = batch
        return _native.select_coded(stamps, values, qualities, codes, first_code, series_limits[first_code:end_code],
                                    unit, begin, end, True)

    parts: list[_native.RowIndices] | None = None
    batches = _block_batches(codes, count * _BATCHES_PER_WORKER) if count > 1 and len(codes) > 0 else []
    if len(batches) > 1:
        with ThreadPoolExecutor(max_workers=count) as pool:
            found = list(pool.map(run_block, batches))
        parts = [part for part in found if part is not None]
        if len(parts) < len(found):
            parts = None
    if parts is None:
        # One pass over all rows in order, carrying every tag's last retained row.
        parts = [_native.select_coded(stamps, values, qualities, codes, 0, series_limits, unit, 0, len(codes), False)]
    # Consecutive row ranges, each ascending: already in input order.
    return take_rows(df, np.concatenate([index_array(part) for part in parts]))

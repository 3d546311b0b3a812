"""Dead-band compression of many tags on a Dask DataFrame (optional extra ``dask``).

The tags are hashed into buckets; every bucket gathers the rows of its tags
from all partitions in partition order, so each tag's series keeps the
order of the input, and compresses them with the in-memory
`dead_band_tools.compress_tags`.  What comes back from a bucket is only the
positions of the retained rows, by partition; each input partition then
keeps its retained rows.  The result therefore has the partitions, index
and order of the input, and computes to the same rows as the in-memory
version on the whole table.
"""
from typing import Any

import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
import pandas as pd
from dask.delayed import delayed

from dead_band_tools._bands import Band
from dead_band_tools._columns import TimeUnit, numeric_unit
from dead_band_tools._durations import Duration
from dead_band_tools._frames import compress_tags as _compress_in_memory
from dead_band_tools._frames import named_limits
from dead_band_tools._limits import TagLimits, checked_limits
from dead_band_tools._swinging_door import Deviation, Method, Variant, check_method, tag_settings

__all__ = ["compress_tags"]

# Column names of the narrow frames that travel to the buckets.
_TAG, _TIMESTAMP, _VALUE, _QUALITY, _PARTITION, _ROW = "tag", "timestamp", "value", "quality", "partition", "row"


def _split(part: pd.DataFrame, number: int, by: str, timestamp: str, value: str, quality: str | None,
           buckets: int) -> tuple[pd.DataFrame, ...]:
    """The four columns of one partition (three without a quality), cut into one narrow frame per bucket."""
    tags = part[by]
    columns: dict[str, Any] = {_TAG: tags.to_numpy(), _TIMESTAMP: part[timestamp], _VALUE: part[value]}
    if quality is not None:
        columns[_QUALITY] = part[quality]
    columns[_PARTITION] = np.full(len(part), number, dtype=np.int64)
    columns[_ROW] = np.arange(len(part), dtype=np.int64)
    narrow = pd.DataFrame(columns).reset_index(drop=True)
    bucket = pd.util.hash_pandas_object(pd.Series(tags.to_numpy()), index=False).to_numpy() % np.uint64(buckets)
    return tuple(narrow[bucket == b] for b in range(buckets))


def _compress_bucket(pieces: list[pd.DataFrame], options: dict[str, Any]) -> dict[Any, npt.NDArray[np.int64]]:
    """{partition number: retained row positions} of the tags in one bucket."""
    rows = pd.concat(pieces, ignore_index=True)
    quality = _QUALITY if _QUALITY in rows.columns else None
    kept = _compress_in_memory(rows, _TAG, timestamp=_TIMESTAMP, value=_VALUE, quality=quality, workers=1,
                               **options)
    return {number: group[_ROW].to_numpy() for number, group in kept.groupby(_PARTITION, sort=False)}


def _keep(part: pd.DataFrame, number: int, bucket_results: list[dict[Any, npt.NDArray[np.int64]]]) -> pd.DataFrame:
    found = [result[number] for result in bucket_results if number in result]
    positions = np.sort(np.concatenate(found)) if found else np.zeros(0, dtype=np.int64)
    return part.iloc[positions]


def compress_tags(ddf: dd.DataFrame, by: str = "Tag", *, method: Method = "dead-band", dead_band: Band = 1e-6,
                  deviation: Deviation | None = None, min_time: Duration = 0, max_time: Duration = 3600,
                  variant: Variant = "strict", limits: TagLimits | None = None, buckets: int | None = None,
                  timestamp: str = "Timestamp", value: str = "Value", quality: str | None = "Quality",
                  unit: TimeUnit = "ms", tz: str | None = None) -> dd.DataFrame:
    """Dead-band compression of every tag's series in a Dask DataFrame.

    Same rule, arguments and result as `dead_band_tools.compress_tags`, as a
    lazy Dask DataFrame: its partitions are those of `ddf`, each holding its
    retained rows in input order, so ``.compute()`` gives the rows (and
    index) that the in-memory version gives on ``ddf.compute()``.

    A tag's series follows the order of the rows in `ddf`, partition after
    partition.  `buckets` (default: the number of partitions) is how many
    tasks share the tags; each holds all rows of its tags at once, and the
    input partitions are kept until the buckets are done, so persist `ddf`
    if computing it is costly.  It runs on whatever scheduler is active,
    a distributed Client included.  ``quality=None``, `unit` and `tz` as for
    the in-memory version (a percentage band or deviation is worked out on
    each tag's span, all its rows being in one bucket); the timestamps come from a
    column.
    """
    defaults = {"dead_band": dead_band, "min_time": min_time, "max_time": max_time}
    # Checked here, before any task runs.
    check_method(method, deviation)
    if method == "dead-band":
        checked_limits(dead_band, min_time, max_time)
        if limits is not None:
            named_limits(limits, defaults)
        options: dict[str, Any] = dict(defaults, limits=limits)
    else:
        tag_settings(limits, dict(defaults, deviation=deviation, variant=variant), [])
        options = dict(defaults, method=method, deviation=deviation, variant=variant, limits=limits)
    count = ddf.npartitions if buckets is None else int(buckets)
    if count < 1:
        raise ValueError(f"buckets must be at least 1, got {count}")
    numeric_unit(unit)
    options.update(unit=unit, tz=tz)

    parts = ddf.to_delayed()  # type: ignore[no-untyped-call, unused-ignore]
    split = delayed(_split, nout=count, pure=True)
    pieces = [split(part, number, by, timestamp, value, quality, count) for number, part in enumerate(parts)]
    compress_bucket = delayed(_compress_bucket, pure=True)
    results = [compress_bucket([piece[b] for piece in pieces], options) for b in range(count)]
    keep = delayed(_keep, pure=True)
    kept = [keep(part, number, results) for number, part in enumerate(parts)]
    divisions = ddf.divisions if ddf.known_divisions else None
    result: dd.DataFrame = dd.from_delayed(kept, meta=ddf._meta, divisions=divisions, verify_meta=False)
    return result

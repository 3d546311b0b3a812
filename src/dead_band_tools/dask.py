"""Dead-band compression of many tags on a Dask DataFrame (optional extra ``dask``).

A tag's series is a chain in time: what partition k of a tag needs from
the partitions before it is only the state carried at their end.  For the
dead band that state is the tag's last retained row, so the tags are
hashed into `buckets` groups and each group is a chain of tasks over the
partitions in order: the task of partition k walks that partition's rows
of its group after the last retained rows of the group's tags (each row
is retained as the first of its series, which puts every series in the
carried state) and hands on the new last retained rows, a row per tag.
The chains run side by side, each task holding one partition's rows of
its group; the rows themselves never leave their partition: each input
partition keeps the rows that its chain tasks retained.

The swinging-door methods gather the rows of each bucket's tags from all
partitions and compress them in memory, each bucket holding all rows of
its tags at once.
"""
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
import pandas as pd
from dask.delayed import Delayed, delayed

from dead_band_tools import _native
from dead_band_tools._bands import Band
from dead_band_tools._columns import TimeUnit, Unit, columns, float_values, index_array, numeric_unit
from dead_band_tools._durations import Duration
from dead_band_tools._frames import compress_tags as _compress_in_memory
from dead_band_tools._frames import named_limits
from dead_band_tools._limits import CheckedLimits, ExactLimits, TagLimits, checked_limits, needs_span, resolved
from dead_band_tools._swinging_door import Deviation, Method, Variant, check_method, tag_settings
from dead_band_tools._zones import local_to_utc

__all__ = ["compress_tags"]

# Column names of the narrow frames that travel to the door's buckets.
_TAG, _TIMESTAMP, _VALUE, _QUALITY, _PARTITION, _ROW = "tag", "timestamp", "value", "quality", "partition", "row"

_NO_ROWS = np.zeros(0, dtype=np.int64)


class _MissingTag:
    """The key of the rows without a tag (NaN, None), which form one series; one object in every process."""

    def __reduce__(self) -> str:
        return "MISSING_TAG"

    def __repr__(self) -> str:
        return "MISSING_TAG"


MISSING_TAG = _MissingTag()


@dataclass(frozen=True)
class _Options:
    """What every task of a run reads: the columns and the checked limits (one object in the graph)."""

    by: str
    timestamp: str
    value: str
    quality: str | None
    unit: TimeUnit
    tz: str | None
    buckets: int
    default: CheckedLimits
    own: Mapping[Hashable, CheckedLimits]

    @property
    def needs_spans(self) -> bool:
        return needs_span(self.default) or any(needs_span(limits) for limits in self.own.values())


@dataclass(frozen=True)
class _Piece:
    """One partition's rows of one bucket as the native walk reads them, after `room` free rows.

    The free rows take the carried rows of the piece's tags, so that the
    walk reads one array; `rows` are the positions of the piece's rows in
    the partition, `codes` number their tags among `tags`.
    """

    room: int
    rows: npt.NDArray[np.int64]
    tags: list[Hashable]
    codes: npt.NDArray[np.int64]
    stamps: npt.NDArray[Any]
    values: npt.NDArray[Any]
    qualities: npt.NDArray[Any] | None
    unit: Unit


@dataclass(frozen=True)
class _Carried:
    """The last retained row of each tag of a bucket so far, as the walk reads its rows."""

    tags: list[Hashable]
    stamps: npt.NDArray[Any]
    values: npt.NDArray[Any]
    qualities: npt.NDArray[Any] | None
    unit: Unit


def _coded(tags: pd.Series) -> tuple[npt.NDArray[np.int64], list[Hashable]]:
    """(codes, tag of each code) of a tag column; the missing tags share the code of MISSING_TAG."""
    codes, found = pd.factorize(tags)
    keys: list[Hashable] = list(found)
    codes = codes.astype(np.int32 if len(keys) < 2**31 - 1 else np.int64, copy=False)
    if len(codes) and codes.min() < 0:
        codes = np.where(codes < 0, len(keys), codes)
        keys.append(MISSING_TAG)
    return codes, keys


def _buckets_of(keys: Sequence[Hashable], buckets: int) -> npt.NDArray[np.int64]:
    """The bucket of each tag: a hash of its text that every process works out alike."""
    if buckets == 1:
        return np.zeros(len(keys), dtype=np.int64)
    texts = np.array(["" if key is MISSING_TAG else repr(key) for key in keys], dtype=object)
    return (pd.util.hash_array(texts) % np.uint64(buckets)).astype(np.int64)


def _with_room(column: npt.NDArray[Any], room: int, rows: npt.NDArray[np.int64] | None) -> npt.NDArray[Any]:
    """`column` (its `rows` only, unless None) after `room` free elements, in a new array."""
    count = len(column) if rows is None else len(rows)
    spaced = np.empty(room + count, dtype=column.dtype)
    if rows is None:
        spaced[room:] = column
    else:
        np.take(column, rows, out=spaced[room:])
    return spaced


def _piece(rows: npt.NDArray[np.int64] | None, keys: list[Hashable], codes: npt.NDArray[np.int64],
           columns: tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any] | None],
           unit: Unit, size: int) -> _Piece:
    """The piece of the partition's `rows` (None: all `size` of them); its tags are recoded 0, 1, ..."""
    if rows is not None:
        codes = codes[rows]
    present = np.zeros(len(keys), dtype=bool)
    present[codes] = True
    if present.all():
        tags = keys
    else:
        recode = np.cumsum(present) - 1
        codes = recode[codes]
        tags = [key for key, found in zip(keys, present) if found]
    room = len(tags)
    stamps, values, qualities = columns
    positions = np.arange(size, dtype=np.int64) if rows is None else rows
    return _Piece(room, positions, tags, _with_room(codes, room, None), _with_room(stamps, room, rows),
                  _with_room(values, room, rows), None if qualities is None else _with_room(qualities, room, rows),
                  unit)


def _unmasked(values: npt.NDArray[Any], value_na: npt.NDArray[np.bool_] | None) -> npt.NDArray[Any]:
    """The values with NA as NaN, as the walk reads them (a nullable column's integers must stay exact)."""
    if value_na is None:
        return values
    if values.dtype.kind in "iu":
        beyond = np.flatnonzero(~value_na & (np.abs(values.astype(np.float64)) > 2.0**53))
        if len(beyond):
            raise ValueError(f"value at row {int(beyond[0])} of a partition is an integer beyond 2**53 in "
                             f"magnitude, which a float cannot hold exactly")
    return float_values(values, value_na)


def _pieces(part: pd.DataFrame, options: _Options) -> tuple[_Piece, ...]:
    """The walk's columns of one partition, one piece per bucket."""
    qualities = None if options.quality is None else part[options.quality]
    stamps = local_to_utc(part[options.timestamp], options.tz)
    (stamp_array, values, quality_array, value_na, quality_na), unit = columns(
        stamps, part[options.value], qualities, options.unit)
    if quality_na is not None:
        raise ValueError(f"qualities hold NA at row {int(np.argmax(quality_na))} of a partition")
    codes, keys = _coded(part[options.by])
    walked = (stamp_array, _unmasked(values, value_na), None if qualities is None else quality_array)
    if options.buckets == 1:
        return (_piece(None, keys, codes, walked, unit, len(part)),)
    bucket = _buckets_of(keys, options.buckets)[codes]
    return tuple(_piece(np.flatnonzero(bucket == number).astype(np.int64), keys, codes, walked, unit, len(part))
                 for number in range(options.buckets))


def _series_limits(tags: Sequence[Hashable], options: _Options,
                   spans: Mapping[Hashable, float] | None) -> list[ExactLimits]:
    if spans is None:
        default = resolved(options.default, 0.0)
        if not options.own:
            return [default] * len(tags)
        return [default if tag not in options.own else resolved(options.own[tag], 0.0) for tag in tags]
    return [resolved(options.own.get(tag, options.default), spans.get(tag, 0.0)) for tag in tags]


def _empty_carried(piece: _Piece) -> _Carried:
    return _Carried([], piece.stamps[:0], piece.values[:0], None if piece.qualities is None
                    else piece.qualities[:0], piece.unit)


def _merged(carried: _Carried, tags: list[Hashable], piece: _Piece, last: npt.NDArray[np.int64]) -> _Carried:
    """The carried rows with those of the piece's tags replaced by their rows at `last`, new tags added."""
    found = pd.Index(carried.tags, dtype=object).get_indexer(pd.Index(tags, dtype=object))
    new = found < 0
    found[new] = len(carried.tags) + np.arange(int(new.sum()))
    size = len(carried.tags) + int(new.sum())

    def merged(old: npt.NDArray[Any], walked: npt.NDArray[Any]) -> npt.NDArray[Any]:
        column = np.zeros(size, dtype=np.result_type(old, walked))
        column[:len(old)] = old
        column[found] = walked[last]
        return column

    qualities = None
    if carried.qualities is not None and piece.qualities is not None:
        qualities = merged(carried.qualities, piece.qualities)
    return _Carried(carried.tags + [tag for tag, is_new in zip(tags, new) if is_new],
                    merged(carried.stamps, piece.stamps), merged(carried.values, piece.values), qualities, piece.unit)


def _walk(piece: _Piece, carried: _Carried | None, options: _Options,
          spans: Mapping[Hashable, float] | None) -> tuple[npt.NDArray[np.int64], _Carried | None]:
    """(positions in the partition of the piece's retained rows, the bucket's carried rows after it)."""
    if not len(piece.rows):
        return _NO_ROWS, carried
    if carried is None:
        carried = _empty_carried(piece)
    if piece.unit != carried.unit:
        raise ValueError("the partitions' timestamps differ in their unit: give every partition the same dtype")
    # The carried rows of the piece's known tags go just before its rows.
    held = pd.Index(carried.tags, dtype=object).get_indexer(pd.Index(piece.tags, dtype=object))
    known = np.flatnonzero(held >= 0)
    begin = piece.room - len(known)
    slots = np.arange(begin, piece.room, dtype=np.int64)
    sources = held[known]
    piece.codes[slots] = known
    piece.stamps[slots] = carried.stamps[sources]
    piece.values[slots] = carried.values[sources]
    if piece.qualities is not None and carried.qualities is not None:
        piece.qualities[slots] = carried.qualities[sources]
    if piece.qualities is None:
        qualities = np.broadcast_to(np.zeros(1, dtype=np.int64), (len(piece.codes),))
    else:
        qualities = piece.qualities
    limits = _series_limits(piece.tags, options, spans)
    found = _native.select_coded(piece.stamps, piece.values, qualities, None, None, piece.codes, 0,
                                 limits, piece.unit, begin, len(piece.codes), False)
    kept = index_array(found)
    # Every tag of the piece has a retained row (its carried row, or its first): the last one is carried on.
    last = np.zeros(len(piece.tags), dtype=np.int64)
    np.maximum.at(last, piece.codes[kept], kept)
    own = kept[kept >= piece.room] - piece.room
    return piece.rows[own], _merged(carried, piece.tags, piece, last)


def _keep(part: pd.DataFrame, positions: Sequence[npt.NDArray[np.int64]]) -> pd.DataFrame:
    found = [rows for rows in positions if len(rows)]
    rows = np.sort(np.concatenate(found)) if len(found) > 1 else (found[0] if found else _NO_ROWS)
    return part.iloc[rows]


def _partition_spans(part: pd.DataFrame, options: _Options) -> pd.DataFrame:
    """Smallest and largest finite value of each tag in one partition."""
    (_, values, _, value_na, _), _ = columns(np.zeros(len(part), dtype=np.int64), part[options.value], None)
    floats = float_values(values, value_na)
    codes, keys = _coded(part[options.by])
    finite = np.isfinite(floats)
    low = np.full(len(keys), np.inf)
    high = np.full(len(keys), -np.inf)
    np.minimum.at(low, codes[finite], floats[finite])
    np.maximum.at(high, codes[finite], floats[finite])
    return pd.DataFrame({"low": low, "high": high}, index=pd.Index(keys, dtype=object))


def _merged_spans(*tables: pd.DataFrame) -> pd.DataFrame:
    joined = pd.concat(tables)
    return joined.groupby(level=0, sort=False).agg({"low": "min", "high": "max"})


def _spans(table: pd.DataFrame) -> dict[Hashable, float]:
    """Each tag's finite span (0 where it has no finite value or the difference overflows)."""
    with np.errstate(over="ignore", invalid="ignore"):
        spans = np.array(table["high"] - table["low"], dtype=np.float64)
    spans[~np.isfinite(spans)] = 0.0
    return dict(zip(table.index, spans.tolist()))


def _tree(items: list[Delayed], combine: Any, fan_in: int = 8) -> Delayed:
    while len(items) > 1:
        items = [combine(*items[start:start + fan_in]) for start in range(0, len(items), fan_in)]
    return items[0]


def _dead_band_graph(ddf: dd.DataFrame, options: _Options) -> dd.DataFrame:
    parts = ddf.to_delayed()  # type: ignore[no-untyped-call, unused-ignore]
    shared = delayed(options, pure=True)
    spans = None
    if options.needs_spans and parts:
        measure = delayed(_partition_spans, pure=True)
        table = _tree([measure(part, shared) for part in parts], delayed(_merged_spans, pure=True))
        spans = delayed(_spans, pure=True)(table)
    split = delayed(_pieces, nout=options.buckets, pure=True)
    walk = delayed(_walk, nout=2, pure=True)
    keep = delayed(_keep, pure=True)
    carried: list[Any] = [None] * options.buckets
    kept = []
    for part in parts:
        pieces = split(part, shared)
        positions = []
        for bucket in range(options.buckets):
            rows, carried[bucket] = walk(pieces[bucket], carried[bucket], shared, spans)
            positions.append(rows)
        kept.append(keep(part, positions))
    divisions = ddf.divisions if ddf.known_divisions else None
    result: dd.DataFrame = dd.from_delayed(kept, meta=ddf._meta, divisions=divisions, verify_meta=False)
    return result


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


def _keep_found(part: pd.DataFrame, number: int,
                bucket_results: list[dict[Any, npt.NDArray[np.int64]]]) -> pd.DataFrame:
    return _keep(part, [result[number] for result in bucket_results if number in result])


def _door_graph(ddf: dd.DataFrame, options: dict[str, Any], by: str, timestamp: str, value: str,
                quality: str | None, count: int) -> dd.DataFrame:
    parts = ddf.to_delayed()  # type: ignore[no-untyped-call, unused-ignore]
    settings = delayed(options, pure=True)
    split = delayed(_split, nout=count, pure=True)
    pieces = [split(part, number, by, timestamp, value, quality, count) for number, part in enumerate(parts)]
    compress_bucket = delayed(_compress_bucket, pure=True)
    results = [compress_bucket([piece[b] for piece in pieces], settings) for b in range(count)]
    keep = delayed(_keep_found, pure=True)
    kept = [keep(part, number, results) for number, part in enumerate(parts)]
    divisions = ddf.divisions if ddf.known_divisions else None
    result: dd.DataFrame = dd.from_delayed(kept, meta=ddf._meta, divisions=divisions, verify_meta=False)
    return result


def compress_tags(ddf: dd.DataFrame, by: str = "Tag", *, method: Method = "dead-band", dead_band: Band = 1e-6,
                  deviation: Deviation | None = None, min_time: Duration = 0, max_time: Duration = 3600,
                  variant: Variant = "strict", limits: TagLimits | None = None, buckets: int | None = None,
                  timestamp: str = "Timestamp", value: str = "Value", quality: str | None = "Quality",
                  unit: TimeUnit = "ms", tz: str | None = None) -> dd.DataFrame:
    """Dead-band compression of every tag's series in a Dask DataFrame.

    Same rule, arguments and result as `dead_band_tools.compress_tags`, as a
    lazy Dask DataFrame: its partitions are those of `ddf`, each holding its
    retained rows in input order, so ``.compute()`` gives the rows (and
    index) that the in-memory version gives on ``ddf.compute()``, and
    ``.to_parquet(...)`` writes them partition by partition.

    A tag's series follows the order of the rows in `ddf`, partition after
    partition.  The tags are hashed into `buckets` groups (default: 1 for
    the dead band, the number of partitions for the swinging-door methods).

    method "dead-band": each group is a chain of tasks over the partitions
    in order, handing on one row per tag (its last retained row); the
    groups' chains run side by side.  A task holds one partition's rows of
    its group, so a worker's memory follows the partition's size, not the
    tags'.  A percentage band first measures every tag's span in a pass
    over the partitions (computing each of them twice: persist `ddf` if
    that is costly).

    The swinging-door methods: each group gathers the rows of its tags
    from every partition and compresses them at once, and the input
    partitions are kept until the groups are done, so a group holds all
    rows of its tags.

    It runs on whatever scheduler is active, a distributed Client included.
    ``quality=None``, `unit` and `tz` as for the in-memory version (a
    percentage band or deviation is worked out on each tag's whole span);
    the timestamps come from a column.
    """
    defaults = {"dead_band": dead_band, "min_time": min_time, "max_time": max_time}
    # Checked here, before any task runs.
    check_method(method, deviation)
    if method == "dead-band":
        default = checked_limits(dead_band, min_time, max_time)
        own = {} if limits is None else named_limits(limits, defaults)
    else:
        tag_settings(limits, dict(defaults, deviation=deviation, variant=variant), [])
    count = (1 if method == "dead-band" else ddf.npartitions) if buckets is None else int(buckets)
    if count < 1:
        raise ValueError(f"buckets must be at least 1, got {count}")
    numeric_unit(unit)
    if method == "dead-band":
        return _dead_band_graph(ddf, _Options(by, timestamp, value, quality, unit, tz, count, default, own))
    options = dict(defaults, method=method, deviation=deviation, variant=variant, limits=limits, unit=unit, tz=tz)
    return _door_graph(ddf, options, by, timestamp, value, quality, count)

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

A partition is read inside the task that cuts it into the groups' pieces,
which waits until the chains have passed the partition `read_ahead` places
back, for a small task on the worker that read that one: each worker then
reads one partition at a time, when a chain is close to it.  The scheduler
would otherwise read partitions as fast as its threads can and hold them
until the chains come to them (and, waiting on the chain's state, would
send every read to the worker of the chain's last task).

The swinging door is a chain the same way.  Its state is each tag's door
(the native walk's state tuple, positions counted in the whole input as
partition * 2**32 + row) and, for two stages, the dead band's carried rows
and each tag's last row waiting for the next.  A door decides a held
reading only when later readings come, so a chain task returns the rows of
its partition it kept and those still undecided; the positions that a
later task (or the end of the series) keeps of an earlier partition travel
on in the chain's state to its end.  Each partition's candidate rows (kept
or undecided) then wait for the end of the chains: that task holds them,
a small share of the partition mostly, while the input partition itself is
freed as soon as its chain tasks ran.
"""
import os
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any

import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
import pandas as pd
from dask.delayed import Delayed, delayed
from dask.local import get_sync
from dask.optimization import cull

from dead_band_tools import _native
from dead_band_tools._bands import Band
from dead_band_tools._columns import (
    TimeUnit,
    Unit,
    columns,
    float_values,
    index_array,
    is_label_quality,
    numeric_unit,
)
from dead_band_tools._durations import Duration
from dead_band_tools._frames import named_limits
from dead_band_tools._limits import CheckedLimits, ExactLimits, TagLimits, checked_limits, needs_span, resolved
from dead_band_tools._swinging_door import (
    _EMPTY_STATE,
    Deviation,
    DoorSettings,
    DoorState,
    Method,
    Point,
    Variant,
    check_method,
    door_stage_settings,
    needs_door_span,
    resolved_settings,
    tag_settings,
)
from dead_band_tools._zones import local_to_utc

__all__ = ["compress_tags"]

_NO_ROWS = np.zeros(0, dtype=np.int64)

# Timestamps, values and qualities of a series' readings, as the native door walks them.
_Columns = tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]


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
    the partition (None: all rows of the partition, in order), `codes`
    number their tags among `tags`.
    """

    room: int
    rows: npt.NDArray[np.int64] | None
    tags: list[Hashable]
    codes: npt.NDArray[np.int64]
    stamps: npt.NDArray[Any]
    values: npt.NDArray[Any]
    qualities: npt.NDArray[Any] | None
    unit: Unit
    # Label qualities (text, categories): the label of each of the partition's own codes in `qualities`, which
    # the chain task recodes by the labels of the whole chain.
    labels: list[Hashable] | None = None

    @property
    def size(self) -> int:
        """The number of the piece's own rows."""
        return len(self.codes) - self.room

    def positions(self, own: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Positions in the partition of the piece's rows `own` (counted among its own rows)."""
        return own if self.rows is None else self.rows[own]


@dataclass(frozen=True)
class _Carried:
    """The last retained row of each tag of a bucket so far, as the walk reads its rows."""

    tags: list[Hashable]
    stamps: npt.NDArray[Any]
    values: npt.NDArray[Any]
    qualities: npt.NDArray[Any] | None
    unit: Unit
    # The chain's code of each label quality met so far.
    labels: Mapping[Hashable, int] | None = None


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
           unit: Unit, labels: list[Hashable] | None) -> _Piece:
    """The piece of the partition's `rows` (None: all of them); its tags are recoded 0, 1, ..."""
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
    return _Piece(room, rows, tags, _with_room(codes, room, None), _with_room(stamps, room, rows),
                  _with_room(values, room, rows), None if qualities is None else _with_room(qualities, room, rows),
                  unit, labels)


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
    labels = None
    if qualities is not None and is_label_quality(qualities):
        # Coded by this partition's labels: the chain task codes them alike in every partition.
        local, found = pd.factorize(qualities)
        quality_array, labels = local.astype(np.int64), list(found)
    walked = (stamp_array, _unmasked(values, value_na), None if qualities is None else quality_array)
    if options.buckets == 1:
        return (_piece(None, keys, codes, walked, unit, labels),)
    bucket = _buckets_of(keys, options.buckets)[codes]
    return tuple(_piece(np.flatnonzero(bucket == number).astype(np.int64), keys, codes, walked, unit, labels)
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
                    merged(carried.stamps, piece.stamps), merged(carried.values, piece.values), qualities, piece.unit,
                    carried.labels)


def _dead_band_walk(piece: _Piece, carried: _Carried | None,
                    limits: Sequence[ExactLimits]) -> tuple[npt.NDArray[np.int64], _Carried | None]:
    """(the piece's retained rows, counted among its own rows; the bucket's carried rows after it)."""
    if not piece.size:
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
    found = _native.select_coded(piece.stamps, piece.values, _qualities_of(piece), None, None, piece.codes, 0,
                                 list(limits), piece.unit, begin, len(piece.codes), False)
    kept = index_array(found)
    # Every tag of the piece has a retained row (its carried row, or its first): the last one is carried on.
    last = np.zeros(len(piece.tags), dtype=np.int64)
    np.maximum.at(last, piece.codes[kept], kept)
    return kept[kept >= piece.room] - piece.room, _merged(carried, piece.tags, piece, last)


def _qualities_of(piece: _Piece) -> npt.NDArray[Any]:
    """The piece's qualities as the native walks read them: one constant quality without a column."""
    if piece.qualities is None:
        return np.broadcast_to(np.zeros(1, dtype=np.int64), (len(piece.codes),))
    return piece.qualities


def _walk(piece: _Piece, carried: _Carried | None, options: _Options,
          spans: Mapping[Hashable, float] | None) -> tuple[npt.NDArray[np.int64], _Carried | None]:
    """(positions in the partition of the piece's retained rows, the bucket's carried rows after it)."""
    if not piece.size:
        return _NO_ROWS, carried
    piece, labels = _chain_labels(piece, None if carried is None else carried.labels)
    own, carried = _dead_band_walk(piece, carried, _series_limits(piece.tags, options, spans))
    return piece.positions(own), None if carried is None else replace(carried, labels=labels)


def _chain_labels(piece: _Piece,
                  labels: Mapping[Hashable, int] | None) -> tuple[_Piece, Mapping[Hashable, int] | None]:
    """The piece with its label qualities coded by the chain's `labels` (new labels added), and the labels after
    it: each partition codes its own labels, and a quality carried from one partition to the next must compare
    equal exactly where the labels are equal."""
    if piece.labels is None or piece.qualities is None:
        return piece, labels
    table = dict(labels or {})
    for label in piece.labels:
        table.setdefault(label, len(table))
    recode = np.array([table[label] for label in piece.labels], dtype=np.int64)
    qualities = np.empty_like(piece.qualities)
    qualities[piece.room:] = recode[piece.qualities[piece.room:]]
    return replace(piece, qualities=qualities), table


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


def _spans(table: pd.DataFrame, overflow: float) -> dict[Hashable, float]:
    """Each tag's finite span (0 where it has no finite value, `overflow` where the difference overflows)."""
    with np.errstate(over="ignore", invalid="ignore"):
        spans = np.array(table["high"] - table["low"], dtype=np.float64)
    spans[np.isinf(spans)] = overflow
    spans[np.isnan(spans)] = 0.0
    return dict(zip(table.index, spans.tolist()))


def _tree(items: list[Delayed], combine: Any, fan_in: int = 8) -> Delayed:
    while len(items) > 1:
        items = [combine(*items[start:start + fan_in]) for start in range(0, len(items), fan_in)]
    found: Delayed = items[0]
    return found


class _Source:
    """The tasks that make one input partition (a read of a file's part, mostly), run inside the task that
    needs the partition: the scheduler then reads a partition only when a chain is close to it, not as far
    ahead as its workers can read.  A plain class, not a dataclass: dask looks into a dataclass's fields
    and would take the partition's key for a task of the outer graph."""

    __slots__ = ("graph", "key")

    def __init__(self, graph: Mapping[Any, Any], key: Any) -> None:
        self.graph = graph
        self.key = key

    def read(self) -> pd.DataFrame:
        part: pd.DataFrame = get_sync(self.graph, self.key)
        return part


def _sources(ddf: dd.DataFrame) -> list[_Source]:
    found = []
    for part in ddf.to_delayed():  # type: ignore[no-untyped-call, unused-ignore]
        graph, _ = cull(dict(part.__dask_graph__()), [part.key])  # type: ignore[no-untyped-call]
        found.append(_Source(graph, part.key))
    return found


def _read_ahead(given: int | None) -> int:
    """Partitions read ahead of the slowest chain: `given`, else the threads of the active distributed client
    (the cores here without one), so that every thread has a partition to read."""
    if given is not None:
        if int(given) < 1:
            raise ValueError(f"read_ahead must be at least 1, got {given}")
        return int(given)
    try:
        from distributed import default_client

        threads = sum(default_client().nthreads().values())  # type: ignore[no-untyped-call]
    except (ImportError, ValueError):
        threads = os.cpu_count() or 1
    return max(1, threads)


def _read_pieces(source: _Source, options: _Options, *after: Any) -> tuple[Any, ...]:
    """(the partition, its piece of every bucket); `after` only orders the read after earlier tasks."""
    part = source.read()
    return (part, *_pieces(part, options))


def _span_table(source: _Source, options: _Options) -> pd.DataFrame:
    return _partition_spans(source.read(), options)


def _measured_spans(sources: list[_Source], shared: Delayed, overflow: float) -> Delayed:
    """Each tag's finite span over all partitions (`overflow` where the difference overflows)."""
    measure = delayed(_span_table, pure=True)
    table = _tree([measure(source, shared) for source in sources], delayed(_merged_spans, pure=True))
    spans: Delayed = delayed(_spans, pure=True)(table, overflow)
    return spans


def _done(_: object) -> bool:
    return True


_DONE = delayed(_done, pure=True)


def _waited(done: list[Delayed], number: int, ahead: int) -> list[Delayed]:
    """What the read of partition `number` waits for: the end of the chain tasks of partition number - ahead,
    told by a small task on the worker that read that partition (which holds what they left of it).  So the
    read goes to that worker, one read at a time each, instead of to the worker of the chain's last task."""
    return [done[number - ahead]] if number >= ahead else []


def _dead_band_graph(ddf: dd.DataFrame, options: _Options, ahead: int) -> dd.DataFrame:
    sources = _sources(ddf)
    shared = delayed(options, pure=True)
    spans = _measured_spans(sources, shared, 0.0) if options.needs_spans and sources else None
    read = delayed(_read_pieces, nout=1 + options.buckets, pure=True)
    walk = delayed(_walk, nout=2, pure=True)
    keep = delayed(_keep, pure=True)
    carried: list[Any] = [None] * options.buckets
    kept: list[Delayed] = []
    done: list[Delayed] = []
    for number, source in enumerate(sources):
        found = read(source, shared, *_waited(done, number, ahead))
        positions = []
        for bucket in range(options.buckets):
            rows, carried[bucket] = walk(found[1 + bucket], carried[bucket], shared, spans)
            positions.append(rows)
        kept.append(keep(found[0], positions))
        done.append(_DONE(kept[-1]))
    divisions = ddf.divisions if ddf.known_divisions else None
    result: dd.DataFrame = dd.from_delayed(kept, meta=ddf._meta, divisions=divisions, verify_meta=False)
    return result


# The swinging door.  A position of a row in the whole input: its partition's number times 2**32 plus its
# position in the partition.  The door's state carries it as the reading's position.
_PARTITION_SHIFT = 32
_ROW_MASK = (1 << _PARTITION_SHIFT) - 1


@dataclass(frozen=True)
class _DoorOptions:
    """What every task of a swinging-door run reads (one object in the graph)."""

    columns: _Options
    method: Method
    limits: TagLimits | None
    defaults: Mapping[str, Any]

    @property
    def two_stages(self) -> bool:
        return self.method == "dead-band+swinging-door"


@dataclass(frozen=True)
class _Waiting:
    """For two stages, a series' last row so far, which goes to the door only if the series' next row is an
    exception of the dead band (or it ends the series): its reading and its position in the whole input."""

    stamp: npt.NDArray[Any]
    value: npt.NDArray[Any]
    quality: npt.NDArray[Any]
    unit: Unit
    position: int


@dataclass(frozen=True)
class _Door:
    """One series' swinging door between partitions: its native settings and state (positions of the whole
    input), and for two stages the row waiting for the next one."""

    settings: DoorSettings
    state: DoorState | None
    waiting: _Waiting | None


@dataclass(frozen=True)
class _DoorCarried:
    """A bucket's doors after a partition, its first stage's carried rows (two stages), and the positions
    (in the whole input) that chain tasks kept after their own partition's task."""

    doors: Mapping[Hashable, _Door]
    first_stage: _Carried | None
    late: tuple[npt.NDArray[np.int64], ...]
    # The chain's code of each label quality met so far.
    labels: Mapping[Hashable, int] | None = None


@dataclass(frozen=True)
class _Decided:
    """What the chain task of one partition decided of the partition's rows of its bucket: the positions kept,
    and those that later rows decide (the door's held, passed and trail readings, a waiting row)."""

    kept: npt.NDArray[np.int64]
    undecided: npt.NDArray[np.int64]


def _door_settings(options: _DoorOptions, tags: Sequence[Hashable],
                   spans: Mapping[Hashable, float] | None) -> tuple[list[ExactLimits], list[DoorSettings]]:
    """Each tag's first-stage limits and native door settings, percentages on its span over the whole input."""
    settings = tag_settings(options.limits, options.defaults, list(tags))
    limits, doors = [], []
    for tag, (band, door) in zip(tags, settings):
        span = 0.0 if spans is None else spans.get(tag, 0.0)
        owner = None if tag is MISSING_TAG else tag
        # The dead band takes no span where the difference overflows, the door an infinite one.
        limits.append(resolved(band, span if np.isfinite(span) else 0.0))
        doors.append(resolved_settings(door_stage_settings(door) if options.two_stages else door, span, owner))
    return limits, doors


def _moved(point: Point | None, positions: npt.NDArray[np.int64], offset: int) -> Point | None:
    """`point` with a position of the last walk (offset + its place in it) made a position of the input."""
    if point is None or point[3] < offset:
        return point
    return (point[0], point[1], point[2], int(positions[point[3] - offset]))


def _moved_state(state: DoorState, positions: npt.NDArray[np.int64], offset: int) -> DoorState:
    return (state[0], _moved(state[1], positions, offset), _moved(state[2], positions, offset),
            _moved(state[3], positions, offset), state[4], state[5],
            tuple(_moved(point, positions, offset) for point in state[6]))  # type: ignore[misc]


def _state_positions(state: DoorState | None) -> list[int]:
    """Positions of the readings that the door's next readings decide."""
    if state is None:
        return []
    waiting = state[2] if state[2] is not None else state[3]
    return ([] if waiting is None else [waiting[3]]) + [point[3] for point in state[6]]


def _door_push(door: _Door, columns: _Columns,
               positions: npt.NDArray[np.int64], unit: Unit, finish: bool) -> tuple[npt.NDArray[np.int64], _Door]:
    """(input positions the door keeps, the door after) of walking `columns`, whose rows are at `positions`."""
    state = door.state if door.state is not None else _EMPTY_STATE
    # The walk counts its readings from the state's first element: the rows before it are of earlier walks.
    offset = 1 << 62
    indices, state = _native.swinging_door(*columns, None, None, door.settings, (offset, *state[1:]), unit, None,
                                           finish)
    found = index_array(indices)
    new = found >= offset
    kept = found.copy()
    kept[new] = positions[found[new] - offset]
    return kept, _Door(door.settings, _moved_state(state, positions, offset), door.waiting)


def _fed_rows(door: _Door, marks: npt.NDArray[np.bool_] | None, rows: npt.NDArray[np.int64],
              positions: npt.NDArray[np.int64], piece: _Piece,
              qualities: npt.NDArray[Any]) -> tuple[_Columns, npt.NDArray[np.int64], _Door]:
    """(columns, input positions) of the readings of a series that go to its door, and the door with the row
    that waits for the next partition.  `rows` index the piece's arrays.

    With the dead band first (`marks` its exceptions), the door takes each
    exception and the row before it: the series' last row so far waits until
    its next row shows whether it goes on (an exception follows it) or the
    input ends, and the previous partition's waiting row goes on if this
    partition's first row is an exception.
    """
    waiting = None
    if marks is not None:
        passed = marks.copy()
        passed[:-1] |= marks[1:]
        if not marks[-1]:
            last = rows[-1:]
            waiting = _Waiting(piece.stamps[last], piece.values[last], qualities[last], piece.unit,
                               int(positions[-1]))
        rows, positions = rows[passed], positions[passed]
    columns = (piece.stamps[rows], piece.values[rows], qualities[rows])
    held = door.waiting
    if held is not None and marks is not None and marks[0]:
        columns = (np.concatenate([held.stamp, columns[0]]), np.concatenate([held.value, columns[1]]),
                   np.concatenate([held.quality, columns[2]]))
        positions = np.concatenate([np.array([held.position], dtype=np.int64), positions])
    return columns, positions, _Door(door.settings, door.state, waiting)


def _door_walk(piece: _Piece, number: int, carried: _DoorCarried | None, options: _DoorOptions,
               spans: Mapping[Hashable, float] | None) -> tuple[_Decided, _DoorCarried | None]:
    """The chain task of partition `number`'s piece of a bucket: its decided rows and the bucket's doors after
    it, which carry the positions it kept of earlier partitions."""
    if not piece.size:
        return _Decided(_NO_ROWS, _NO_ROWS), carried
    if carried is None:
        carried = _DoorCarried({}, None, ())
    piece, labels = _chain_labels(piece, carried.labels)
    limits, settings = _door_settings(options, piece.tags, spans)
    first_stage, marks = carried.first_stage, None
    if options.two_stages:
        exceptions, first_stage = _dead_band_walk(piece, first_stage, limits)
        marks = np.zeros(piece.size, dtype=bool)
        marks[exceptions] = True
    codes = piece.codes[piece.room:]
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(piece.tags) + 1))
    base = number << _PARTITION_SHIFT
    qualities = _qualities_of(piece)
    doors = dict(carried.doors)
    kept: list[npt.NDArray[np.int64]] = []
    undecided: list[int] = []
    for code, tag in enumerate(piece.tags):
        local = order[bounds[code]:bounds[code + 1]]
        door = doors.get(tag) or _Door(settings[code], None, None)
        columns, positions, door = _fed_rows(door, None if marks is None else marks[local], piece.room + local,
                                             base + piece.positions(local), piece, qualities)
        if len(positions):
            found, door = _door_push(door, columns, positions, piece.unit, False)
            kept.append(found)
        if door.waiting is not None:
            undecided.append(door.waiting.position)
        undecided.extend(_state_positions(door.state))
        doors[tag] = door
    found = np.concatenate(kept) if kept else _NO_ROWS
    own = found >= base
    held = np.asarray(undecided, dtype=np.int64)
    held = held[held >= base]
    decided = _Decided(np.sort(found[own] & _ROW_MASK), np.sort(held & _ROW_MASK))
    late = carried.late + ((found[~own],) if (~own).any() else ())
    return decided, _DoorCarried(doors, first_stage, late, labels)


def _door_finish(carried: _DoorCarried | None) -> npt.NDArray[np.int64]:
    """Input positions kept after their partition's chain task: later tasks' decisions and the end's (each
    series' waiting row, its door's last reading)."""
    if carried is None:
        return _NO_ROWS
    found = list(carried.late)
    # No readings, in milliseconds: the unit of the door's state.
    prepared, milliseconds = columns(np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float64),
                                     np.zeros(0, dtype=np.int64))
    empty = prepared[:3]
    for door in carried.doors.values():
        if door.waiting is not None:
            held = door.waiting
            kept, door = _door_push(door, (held.stamp, held.value, held.quality),
                                    np.array([held.position], dtype=np.int64), held.unit, False)
            found.append(kept)
        if door.state is not None and door.state[1] is not None:
            kept, _ = _door_push(door, empty, _NO_ROWS, milliseconds, True)
            found.append(kept)
    return np.concatenate(found) if found else _NO_ROWS


def _candidates(part: pd.DataFrame, *decided: _Decided) -> tuple[pd.DataFrame, npt.NDArray[np.int64],
                                                                  npt.NDArray[np.bool_]]:
    """(the partition's rows kept or undecided after its chain tasks, their positions, which are kept)."""
    kept = np.concatenate([item.kept for item in decided] + [_NO_ROWS])
    open_rows = np.concatenate([item.undecided for item in decided] + [_NO_ROWS])
    rows = np.union1d(kept, open_rows)
    return part.iloc[rows], rows, np.isin(rows, kept)


def _settled(candidates: tuple[pd.DataFrame, npt.NDArray[np.int64], npt.NDArray[np.bool_]], number: int,
             *late: npt.NDArray[np.int64]) -> pd.DataFrame:
    """The partition's kept rows: those kept by its chain tasks, and the undecided ones that later kept."""
    rows, positions, kept = candidates
    base = number << _PARTITION_SHIFT
    found = np.concatenate([*late, _NO_ROWS])
    own = found[(found >= base) & (found < base + (1 << _PARTITION_SHIFT))] - base
    return rows.iloc[np.flatnonzero(kept | np.isin(positions, own))]


def _door_graph(ddf: dd.DataFrame, options: _DoorOptions, ahead: int) -> dd.DataFrame:
    sources = _sources(ddf)
    buckets = options.columns.buckets
    shared, shared_columns = delayed(options, pure=True), delayed(options.columns, pure=True)
    spans = _measured_spans(sources, shared_columns, np.inf) if _door_needs_spans(options) and sources else None
    read = delayed(_read_pieces, nout=1 + buckets, pure=True)
    walk = delayed(_door_walk, nout=2, pure=True)
    candidates = delayed(_candidates, pure=True)
    carried: list[Any] = [None] * buckets
    found: list[Delayed] = []
    done: list[Delayed] = []
    for number, source in enumerate(sources):
        pieces = read(source, shared_columns, *_waited(done, number, ahead))
        decided = []
        for bucket in range(buckets):
            rows, carried[bucket] = walk(pieces[1 + bucket], number, carried[bucket], shared, spans)
            decided.append(rows)
        found.append(candidates(pieces[0], *decided))
        done.append(_DONE(found[-1]))
    finish = delayed(_door_finish, pure=True)
    late = [finish(state) for state in carried]
    settled = delayed(_settled, pure=True)
    kept = [settled(item, number, *late) for number, item in enumerate(found)]
    divisions = ddf.divisions if ddf.known_divisions else None
    result: dd.DataFrame = dd.from_delayed(kept, meta=ddf._meta, divisions=divisions, verify_meta=False)
    return result


def _door_needs_spans(options: _DoorOptions) -> bool:
    """Whether any tag's dead band or deviation is a percentage of its span in the data."""
    settings = [tag_settings(None, options.defaults, [None])[0]]
    if options.limits is not None:
        settings += tag_settings(options.limits, options.defaults, list(options.limits))
    return any(needs_span(band) or needs_door_span(door) for band, door in settings)


def compress_tags(ddf: dd.DataFrame, by: str = "Tag", *, method: Method = "dead-band", dead_band: Band = 1e-6,
                  deviation: Deviation | None = None, min_time: Duration = 0, max_time: Duration = 3600,
                  variant: Variant = "strict", limits: TagLimits | None = None, buckets: int | None = None,
                  timestamp: str = "Timestamp", value: str = "Value", quality: str | None = "Quality",
                  unit: TimeUnit = "ms", tz: str | None = None, read_ahead: int | None = None) -> dd.DataFrame:
    """Dead-band compression of every tag's series in a Dask DataFrame.

    Same rule, arguments and result as `dead_band_tools.compress_tags`, as a
    lazy Dask DataFrame: its partitions are those of `ddf`, each holding its
    retained rows in input order, so ``.compute()`` gives the rows (and
    index) that the in-memory version gives on ``ddf.compute()``, and
    ``.to_parquet(...)`` writes them partition by partition.

    A tag's series follows the order of the rows in `ddf`, partition after
    partition.  The tags are hashed into `buckets` groups (default 1), each
    a chain of tasks over the partitions in order; the groups' chains run
    side by side.  A partition is read inside the task that cuts it into
    the groups' pieces, and only once the chains are within `read_ahead`
    partitions of it (default: the threads of the active distributed
    client, else the cores), so the workers do not pile up partitions that
    no chain needs yet: a worker's memory follows the partition's size, not
    the tags'.

    method "dead-band": a chain task hands on one row per tag (its last
    retained row); each partition keeps its rows as soon as its own chain
    tasks ran, and its input is then freed.

    The swinging-door methods: a chain task walks every tag's door over
    its rows and hands on the doors' states, the rows that they still hold
    undecided (a door decides a reading only when later readings come: at
    most a few a tag, more for the reach variant's trail) and the positions
    it kept of earlier partitions.  As soon as its own chain tasks ran, a
    partition's rows are cut down to those kept or undecided, and the
    input is freed; those candidate rows wait until the last partition's
    chain tasks and the end of the series have decided all of them, so
    until then the workers hold about the result (which they may spill).
    For two stages the dead band runs in the same chain task first.

    A percentage band or deviation first measures every tag's span in a
    pass over the partitions (reading each of them twice: persist `ddf` if
    that is costly).  It runs on whatever scheduler is active, a distributed
    Client included.  ``quality=None``, `unit` and `tz` as for the in-memory
    version; the timestamps come from a column.
    """
    defaults = {"dead_band": dead_band, "min_time": min_time, "max_time": max_time}
    # Checked here, before any task runs.
    check_method(method, deviation)
    default = checked_limits(dead_band, min_time, max_time)
    if method == "dead-band":
        own = {} if limits is None else named_limits(limits, defaults)
    else:
        own = {}
        tag_settings(limits, dict(defaults, deviation=deviation, variant=variant), [])
    count = 1 if buckets is None else int(buckets)
    if count < 1:
        raise ValueError(f"buckets must be at least 1, got {count}")
    numeric_unit(unit)
    ahead = _read_ahead(read_ahead)
    options = _Options(by, timestamp, value, quality, unit, tz, count, default, own)
    if method == "dead-band":
        return _dead_band_graph(ddf, options, ahead)
    door = _DoorOptions(options, method, limits, dict(defaults, deviation=deviation, variant=variant))
    return _door_graph(ddf, door, ahead)

"""swinging_door over whole series, SwingingDoor over series fed in chunks,
and the row positions that compress_frame and compress_tags take for the
swinging-door methods."""
from __future__ import annotations

import math
import threading
from collections.abc import Hashable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

from dead_band_tools import _native
from dead_band_tools._bands import Codes, PercentBand, finite_span, finite_spans, refuse_duration
from dead_band_tools._columns import (
    Column,
    Prepared,
    QualityLabels,
    TimeUnit,
    Unit,
    columns,
    float_values,
    index_array,
    streamed_qualities,
)
from dead_band_tools._durations import Duration, exact_number, given_time_limit, time_limit_milliseconds
from dead_band_tools._limits import CheckedLimits, GivenTime, Limit, TagLimits, checked_limits, resolved_series_limits
from dead_band_tools._mistakes import warn_if_january_1970
from dead_band_tools._pickled_states import (
    state_code,
    state_fields,
    state_flag,
    state_float,
    state_int,
    state_labels,
    state_point,
    state_tuple,
)
from dead_band_tools._streaming import selected
from dead_band_tools._zones import local_to_utc
from dead_band_tools.choices import SMALLEST_DEVIATION as SMALLEST_DEVIATION
from dead_band_tools.choices import VARIANTS as VARIANTS

Variant: TypeAlias = Literal["strict", "classic", "reach"]
Method: TypeAlias = Literal["dead-band", "swinging-door", "dead-band+swinging-door"]
# The variant as the native walk takes it.
_VARIANT_CODES = {"strict": 0, "classic": 1, "reach": 2}
METHODS = ("dead-band", "swinging-door", "dead-band+swinging-door")
SETTING_NAMES = ("deviation", "dead_band", "min_time", "max_time")
_OWNER = "SwingingDoor"
_STATE_FIELDS = ("deviation", "min_time", "max_time", "variant", "state", "with_qualities")
_DOOR_STATE_FORM = ("rows", "anchor", "held", "passed", "lower", "upper", "trail")

# A deviation as given: value units, or (where the whole series is seen) a
# percentage text such as "0.5%".
Deviation: TypeAlias = Limit | str
# A reading as the native walk carries it: (timestamp_ms, value, quality, position).
Point: TypeAlias = tuple[int, float, int, int]
# (rows pushed, anchor, held reading, reading passed over within min_time, lower slope, upper slope, trail: the
# readings after the held one that the reach variant walks again).
DoorState: TypeAlias = tuple[int, Point | None, Point | None, Point | None, float, float, tuple[Point, ...]]
# (deviation, min_time_ms, max_time_ms, variant code: 0 strict, 1 classic, 2 reach) as the native walk takes them.
DoorSettings: TypeAlias = tuple[float, int | float, int | float, int]
# The same before a percentage deviation is worked out on a span.
CheckedSettings: TypeAlias = tuple[float | PercentBand, int | float, int | float, int]
# (deviation, min_time, max_time, variant) as given: numbers made exact, durations as they are.
ExactSettings: TypeAlias = tuple[float | PercentBand, GivenTime, GivenTime, Variant]
# A tag's dead-band limits (for two stages) and its door's settings.
TagSettings: TypeAlias = tuple[CheckedLimits, CheckedSettings]

_NO_POSITIONS = np.zeros(0, dtype=np.int64)
_EMPTY_STATE: DoorState = (0, None, None, None, -math.inf, math.inf, ())


def _percent_deviation(text: str, name: str) -> PercentBand:
    raw = text.strip()
    if not raw.endswith("%"):
        raise ValueError(f"{name} = {text!r}: a deviation text must be a percentage of the span such as '0.5%'")
    try:
        amount = float(raw[:-1].strip())
    except ValueError:
        raise ValueError(f"{name} = {text!r} is not a percentage such as '0.5%'") from None
    if not (0.0 < amount < math.inf):
        raise ValueError(f"{name} = {text!r}: a percentage deviation must be a finite number more than 0")
    return PercentBand(amount, text)


def _deviation(deviation: object, name: str = "deviation") -> float | PercentBand:
    """A deviation in value units (a float, finite and more than 0), or a PercentBand for a percentage text."""
    if deviation is None:
        raise TypeError("the swinging door needs a deviation (value units, more than 0, or a percentage of the "
                        "span such as '0.5%')")
    if isinstance(deviation, str):
        return _percent_deviation(deviation, name)
    refuse_duration(deviation, name)
    deviation = float(exact_number(deviation, name))
    if not (0.0 < deviation < math.inf):
        raise ValueError(f"{name} must be a finite number more than 0, got {deviation!r}")
    return _large_enough(deviation, name)


def _large_enough(deviation: float, name: str) -> float:
    if deviation < SMALLEST_DEVIATION:
        raise ValueError(f"{name} = {deviation!r} is below 2**-900 (about {SMALLEST_DEVIATION:.3g}), where the "
                         f"door's slopes can underflow and its bound no longer holds: scale the values (and the "
                         f"deviation) by a power of 2 first")
    return deviation


def resolved_deviation(deviation: float | PercentBand, span: float, owner: Hashable = None) -> float:
    """The deviation in value units, a percentage worked out on `span` (inf: the span overflows).

    A span of 0 (no finite value, or all equal) keeps the same rows under
    any deviation: the share of it is then taken of 1 value unit.
    """
    if not isinstance(deviation, PercentBand):
        return deviation
    if span == 0.0:
        span = 1.0
    resolved = deviation.resolve(span)
    whose = "the values" if owner is None else f"tag {owner!r}"
    if not (0.0 < resolved < math.inf):
        raise ValueError(f"deviation = {deviation.text!r} of the span of {whose} ({span!r}) is {resolved!r}, "
                         f"not a finite number more than 0: give the deviation in value units")
    return _large_enough(resolved, f"deviation = {deviation.text!r} of the span of {whose} ({span!r})")


def _variant(variant: object) -> Variant:
    if variant not in VARIANTS:
        raise ValueError(f"variant must be one of {list(VARIANTS)}, got {variant!r}")
    return "classic" if variant == "classic" else "reach" if variant == "reach" else "strict"


def door_variant(given: str | None) -> Variant:
    """The variant of a command-line option: strict when none is given."""
    return _variant("strict" if given is None else given)


def exact_settings(deviation: object, min_time: object, max_time: object, variant: object) -> ExactSettings:
    """The settings as given, checked, numbers made exact (for display and pickling)."""
    checked = _variant(variant)
    return (_deviation(deviation), given_time_limit(min_time, "min_time"), given_time_limit(max_time, "max_time"),
            checked)


def checked_settings(deviation: object, min_time: object, max_time: object, variant: object,
                     owner: Hashable = None) -> CheckedSettings:
    """(deviation, min_time_ms, max_time_ms, variant code) as the native walk takes them, a percentage deviation
    not yet worked out.

    `owner` names whose settings they are in messages (a tag).
    """
    suffix = "" if owner is None else f" of tag {owner!r}"
    checked = _variant(variant)
    return (_deviation(deviation, f"deviation{suffix}"), time_limit_milliseconds(min_time, f"min_time{suffix}"),
            time_limit_milliseconds(max_time, f"max_time{suffix}"), _VARIANT_CODES[checked])


def needs_door_span(settings: CheckedSettings) -> bool:
    return isinstance(settings[0], PercentBand)


def resolved_settings(settings: CheckedSettings, span: float, owner: Hashable = None) -> DoorSettings:
    """Native settings, a percentage deviation worked out on `span`."""
    deviation, min_ms, max_ms, variant = settings
    return (resolved_deviation(deviation, span, owner), min_ms, max_ms, variant)


def door_stage_settings(settings: CheckedSettings) -> CheckedSettings:
    """The settings of the door stage of two stages: min_time 0.

    The dead band has spaced its exceptions by min_time already; a door that
    passed over survivors within min_time again could pass over an
    exception and then miss the readings after it by any amount.
    """
    deviation, _, max_ms, variant = settings
    return (deviation, 0, max_ms, variant)


def _series_span(prepared: Prepared) -> float:
    return finite_span(float_values(prepared[1], prepared[3]), overflow=math.inf)


def _walk(prepared: Prepared, unit: Unit, settings: DoorSettings, state: DoorState | None, finish: bool,
          rows: npt.NDArray[np.int64] | None = None) -> tuple[npt.NDArray[np.int64], DoorState]:
    """(positions array, new state) of one native walk over prepared columns."""
    indices, state = _native.swinging_door(*prepared, settings, state, unit, rows, finish)
    return index_array(indices), state


def swinging_door(timestamps: Column, values: Column, qualities: Column | None = None, *, deviation: Deviation,
                  min_time: Duration = 0, max_time: Duration = 3600, variant: Variant = "strict",
                  unit: TimeUnit = "ms", tz: str | None = None) -> npt.NDArray[np.int64]:
    """Positions of the rows that swinging-door trending keeps.

    From the last kept row A, each later reading allows the slopes of lines
    from A that pass within `deviation` of it; the corridor of slopes that
    all readings since A allow only narrows.  When the next reading no
    longer fits, the reading before it (the held reading) is kept and
    becomes A.  Kept rows are input rows, the first and the last row always
    among them.

    variant "strict" (default): a reading fits when the line from A to it
    lies in the corridor of the readings between them, so the straight line
    between two consecutive kept rows lies within `deviation` of every
    dropped reading between them (up to rounding, about 1e-15 of the values'
    magnitude).  variant "classic": a reading fits while the corridor, its
    own slopes included, is not empty, the door test as historians describe
    it; that line then stays within 2 x `deviation`.  variant "reach": the
    strict test, but the segment goes on past a reading that fails it while
    the corridor, that reading's slopes included, is not empty, and ends at
    the last reading that passed it (the readings after that one are walked
    again from it): the bound of strict with fewer rows kept.

    A segment also ends at a time that does not move forward (equal or
    earlier timestamps), at a quality change (the held reading and the
    changed reading are kept), and before a reading more than `max_time`
    after A (the held reading is kept; ``math.inf`` turns this off).  When
    the reading right after A ends it, that reading is kept.  Readings no
    more than `min_time` after A are never kept (except the last row) and
    not checked, so the bound does not hold for them: use it only against
    chattering sources.  NaN differs from any number and equals NaN: the
    first NaN after numbers is kept with the reading before it, a run of
    NaNs keeps its first row, and the first number after it is kept.

    Parameters
    ----------
    timestamps, values, qualities, unit, tz
        As for `select`: timestamps of any number type counting `unit`
        since the epoch, or datetime64; values of any real number type
        (NA of a nullable column reads as NaN); qualities of any kind
        compared for equality (integers, booleans, text, categorical), or
        None for one constant quality; `unit` "excel" for spreadsheet
        serial dates.
    deviation : int or float of at least 2**-900 (smaller ones, whose
        slopes can underflow, are refused), in value units; or a percentage
        text such as "0.5%": that share of the finite span of `values`
        (largest minus smallest finite value; of 1 when that is 0, as any
        deviation then keeps the same rows).
    min_time, max_time : seconds or durations, as for `select`.
    variant : "strict", "classic" or "reach".

    Returns
    -------
    numpy.ndarray of int64: the ascending positions of the kept rows.

    The walk runs without the interpreter lock; columns are read in place,
    with any strides.  Timestamps that all fall within January 1970 warn as
    for `select`.
    """
    settings = checked_settings(deviation, min_time, max_time, variant)
    prepared, native_unit = columns(local_to_utc(timestamps, tz), values, qualities, unit)
    span = _series_span(prepared) if needs_door_span(settings) else 0.0
    indices, _ = _walk(prepared, native_unit, resolved_settings(settings, span), None, True)
    warn_if_january_1970(prepared[0], native_unit, unit)
    return indices


def _checked_point(point: object, name: str, labels: list[Any] | None) -> Point | None:
    """A reading of a pickled state: None or (int timestamp_ms, float value, int quality, int position), the
    quality the code of one of `labels` where there are labels."""
    fields = state_point(point, _OWNER, name, ("timestamp_ms", "value", "quality", "position"))
    if fields is None:
        return None
    timestamp, value, quality, position = fields
    return (state_int(timestamp, _OWNER, f"{name} timestamp"), state_float(value, _OWNER, f"{name} value"),
            state_code(state_int(quality, _OWNER, f"{name} quality"), labels, _OWNER, f"{name} quality"),
            state_int(position, _OWNER, f"{name} position", 0))


def _checked_door_state(carried: object, labels: list[Any] | None) -> DoorState:
    """The walk's state of a pickled door, each field checked, the readings consistent with the rows pushed."""
    if isinstance(carried, tuple) and len(carried) == len(_DOOR_STATE_FORM) - 1:
        carried = (*carried, ())  # a door pickled without a trail
    rows, anchor, held, passed, lower, upper, trail = state_tuple(carried, _OWNER, "state", _DOOR_STATE_FORM)
    state: DoorState = (state_int(rows, _OWNER, "rows", 0), _checked_point(anchor, "anchor", labels),
                        _checked_point(held, "held", labels), _checked_point(passed, "passed", labels),
                        state_float(lower, _OWNER, "lower slope"), state_float(upper, _OWNER, "upper slope"),
                        _checked_trail(trail, labels))
    # The first row pushed is always kept: it is the first anchor.
    if state[0] > 0 and anchor is None:
        raise ValueError(f"{_OWNER} state: {state[0]} rows pushed but no anchor")
    if (anchor is None and (held, passed) != (None, None)) or (held is not None and passed is not None):
        raise ValueError(f"{_OWNER} state: a held or passed reading without an anchor, or both")
    if any(point is not None and point[3] >= state[0] for point in (*state[1:4], *state[6])):
        raise ValueError(f"{_OWNER} state: a reading beyond the {state[0]} rows pushed")
    if state[6] and held is None:
        raise ValueError(f"{_OWNER} state: a trail without a held reading")
    return state


def _checked_trail(trail: object, labels: list[Any] | None) -> tuple[Point, ...]:
    """The reach variant's trail of a pickled door: a tuple of readings."""
    if not isinstance(trail, tuple):
        raise TypeError(f"{_OWNER} state: trail must be a tuple of readings, not {type(trail).__name__}")
    points = tuple(_checked_point(point, "trail reading", labels) for point in trail)
    if any(point is None for point in points):
        raise TypeError(f"{_OWNER} state: trail holds None")
    return tuple(point for point in points if point is not None)


class SwingingDoor:
    """Swinging-door trending of one series fed in chunks; picklable.

    ``push`` returns the positions, counted from the first row pushed, of
    the rows whose keeping has become final: the reading held at the end of
    a chunk is decided by the rows that follow.  ``finish()`` ends the
    series: it returns the position of the last row unless that row was
    already kept, and the series may go on from there.  The positions of all
    pushes and of ``finish()`` together are exactly what one
    `swinging_door` call over the whole series returns, for any chunking.
    All chunks of a series either have qualities or none (None).
    Qualities of any kind are compared for equality across chunks: a
    series whose first chunk has text or categorical qualities codes every
    chunk's by a table of the labels seen so far, kept (and pickled) with
    the door, and `last` shows the label; integer qualities, read in place,
    cannot be followed by labels in one series.  A
    percentage deviation is refused: a span of the values pushed so far
    would change the rule in the middle of the stream.

    Several threads may push into one door: each push (and finish, reset)
    runs alone, under the door's lock, so no row is lost or counted twice.
    The series is then the chunks in the order in which their pushes got
    the lock: push a series whose order matters from one thread, or in an
    order that the threads agree on.
    """

    def __init__(self, deviation: Limit, min_time: Duration = 0, max_time: Duration = 3600,
                 variant: Variant = "strict") -> None:
        checked, given_min, given_max, given_variant = exact_settings(deviation, min_time, max_time, variant)
        if isinstance(checked, PercentBand):
            raise ValueError(f"deviation = {checked.text!r}: a SwingingDoor takes no percentage, which would "
                             f"need the span of the whole series; work the deviation out first (swinging_door and "
                             f"compress_frame take percentages) or give it in value units")
        self._given: tuple[float, GivenTime, GivenTime, Variant] = (checked, given_min, given_max, given_variant)
        self._settings = resolved_settings(checked_settings(*self._given), 0.0)
        self._state: DoorState = _EMPTY_STATE
        self._with_qualities: bool | None = None
        # The codes of label qualities; None while the series has integers or nothing.
        self._labels: QualityLabels | None = None
        # Held from checking a chunk's columns to carrying the state on.
        self._lock = threading.Lock()

    @property
    def deviation(self) -> float:
        return self._given[0]

    @property
    def min_time(self) -> GivenTime:
        return self._given[1]

    @property
    def max_time(self) -> GivenTime:
        return self._given[2]

    @property
    def variant(self) -> Variant:
        return self._given[3]

    @property
    def rows(self) -> int:
        """Rows pushed since the start (or the last reset)."""
        return self._state[0]

    @property
    def pending(self) -> int | None:
        """The position of the reading whose keeping the next rows decide (the
        last row pushed, unless it was kept), or None."""
        undecided = self.undecided
        return undecided[-1] if undecided else None

    @property
    def undecided(self) -> tuple[int, ...]:
        """The positions, ascending, of the rows whose keeping the next rows decide: the last row pushed unless
        it was kept, and for the reach variant also the rows after the last kept one that it walks again."""
        state = self._state
        waiting = state[2] if state[2] is not None else state[3]
        held = () if waiting is None else (waiting[3],)
        return held + tuple(point[3] for point in state[6])

    @property
    def last(self) -> tuple[int, float, Any] | None:
        """The last kept row (timestamp_ms, value, quality), or None before any.

        The quality is None for a series without qualities, and the label
        itself for label qualities.
        """
        anchor = self._state[1]
        if anchor is None:
            return None
        if not self._with_qualities:
            return (anchor[0], anchor[1], None)
        return (anchor[0], anchor[1], anchor[2] if self._labels is None else self._labels.label(anchor[2]))

    def _check_qualities(self, qualities: Column | None) -> bool:
        with_qualities = qualities is not None
        if self._with_qualities is not None and with_qualities != self._with_qualities:
            have = "qualities" if self._with_qualities else "no qualities"
            raise ValueError(f"this series has {have} so far: push every chunk with the same, or reset()")
        return with_qualities

    def push(self, timestamps: Column, values: Column, qualities: Column | None = None, *,
             unit: TimeUnit = "ms") -> npt.NDArray[np.int64]:
        """Positions in the whole series (int64 array) of the rows kept so far by this chunk.

        Columns and `unit` as for `swinging_door`.  A chunk that fails (a
        dtype, NaT, ...) changes nothing.
        """
        with self._lock:
            with_qualities = self._check_qualities(qualities)
            coded, labels, added = streamed_qualities(self._labels, qualities, self._state[1] is not None, _OWNER)
            prepared, native_unit = columns(timestamps, values, coded, unit)
            indices, self._state = _walk(prepared, native_unit, self._settings, self._state, False)
            self._with_qualities = with_qualities
            if labels is not None:
                labels.keep(added)
            self._labels = labels
        return indices

    def finish(self) -> npt.NDArray[np.int64]:
        """The position of the last row (int64 array of 0 or 1 element), unless already kept."""
        with self._lock:
            if self._state[1] is None:
                return _NO_POSITIONS.copy()
            empty = np.zeros(0, dtype=np.int64)
            prepared, native_unit = columns(empty, np.zeros(0, dtype=np.float64),
                                            empty if self._with_qualities else None)
            indices, self._state = _walk(prepared, native_unit, self._settings, self._state, True)
        return indices

    def reset(self) -> None:
        """Forget the series: the next push starts a new one at position 0."""
        with self._lock:
            self._state = _EMPTY_STATE
            self._with_qualities = None
            self._labels = None

    def __getstate__(self) -> dict[str, Any]:
        with self._lock:
            return {"deviation": self.deviation, "min_time": self.min_time, "max_time": self.max_time,
                    "variant": self.variant, "state": self._state, "with_qualities": self._with_qualities,
                    "quality_labels": None if self._labels is None else self._labels.labels}

    def __setstate__(self, state: Mapping[str, Any]) -> None:
        fields = state_fields(state, _OWNER, _STATE_FIELDS)
        # A state without the field has integer qualities, or none.
        labels = state_labels(fields.get("quality_labels"), _OWNER)
        carried = _checked_door_state(fields["state"], labels)
        with_qualities = state_flag(fields["with_qualities"], _OWNER, "with_qualities")
        if labels is not None and with_qualities is False:
            raise ValueError(f"{_OWNER} state: quality labels for a series without qualities")
        # The settings are checked as by the constructor, which names the field.
        type(self).__init__(self, fields["deviation"], fields["min_time"], fields["max_time"], fields["variant"])
        if carried[6] and self.variant != "reach":
            raise ValueError(f"{_OWNER} state: a trail, which only the reach variant carries")
        self._state = carried
        self._with_qualities = with_qualities
        self._labels = None if labels is None else QualityLabels(list(labels))

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(deviation={self.deviation!r}, min_time={self.min_time!r}, "
                f"max_time={self.max_time!r}, variant={self.variant!r})")


def passed_on(exceptions: npt.NDArray[np.int64], rows: int) -> npt.NDArray[np.int64]:
    """The exceptions, the row before each and the last row (positions among `rows` rows):
    what the first stage hands on to the swinging door."""
    if rows == 0:
        return _NO_POSITIONS
    return np.unique(np.concatenate([exceptions, exceptions[1:] - 1, [rows - 1]]).astype(np.int64))


def check_method(method: object, deviation: object) -> None:
    if method not in METHODS:
        raise ValueError(f"method must be one of {list(METHODS)}, got {method!r}")
    if method == "dead-band" and deviation is not None:
        raise TypeError("deviation applies to the swinging-door methods, not to method='dead-band'")


def frame_positions(prepared: Prepared, unit: Unit, method: Method, limits: CheckedLimits,
                    settings: CheckedSettings) -> npt.NDArray[np.int64]:
    """Positions kept by a swinging-door method over all rows of prepared columns; `limits` are the first
    stage's.  A percentage deviation is worked out on the span of all rows."""
    rows = None
    if method == "dead-band+swinging-door":
        rows = passed_on(selected(prepared, unit, limits), len(prepared[1]))
        settings = door_stage_settings(settings)
    span = _series_span(prepared) if needs_door_span(settings) else 0.0
    indices, _ = _walk(prepared, unit, resolved_settings(settings, span), None, True, rows=rows)
    return indices


def _tag_settings(merged: Mapping[str, Any], owner: Hashable) -> TagSettings:
    door = checked_settings(merged["deviation"], merged["min_time"], merged["max_time"], merged["variant"], owner)
    return (checked_limits(merged["dead_band"], merged["min_time"], merged["max_time"], owner), door)


def tag_settings(limits: TagLimits | None, defaults: Mapping[str, Any], tags: Sequence[Hashable]) -> list[TagSettings]:
    """Per tag, the settings of `defaults` with a tag's own entry of `limits` over them.

    Every entry is checked, also for tags that the table lacks.
    """
    default = _tag_settings(defaults, None)
    if limits is None:
        return [default] * len(tags)
    if not isinstance(limits, Mapping):
        raise TypeError(f"limits must be a mapping from tag to settings, not {type(limits).__name__}")
    per_tag: dict[Hashable, TagSettings] = {}
    for tag, spec in limits.items():
        if not isinstance(spec, Mapping):
            raise TypeError(f"limits for tag {tag!r} must be a mapping of setting names, not {type(spec).__name__}")
        unknown = [name for name in spec if name not in SETTING_NAMES]
        if unknown:
            raise TypeError(f"limits for tag {tag!r} name unknown settings {unknown}; known are "
                            f"{list(SETTING_NAMES)}")
        per_tag[tag] = _tag_settings(dict(defaults, **spec), tag)
    return [per_tag.get(tag, default) for tag in tags]


def _split_by_code(positions: npt.NDArray[np.int64], codes: Codes,
                   count: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp]]:
    """`positions` ordered by their rows' codes (stable), and where each code's run begins."""
    by_code = positions[np.argsort(codes[positions], kind="stable")]
    return by_code, np.searchsorted(codes[by_code], np.arange(count + 1))


def tag_positions(prepared: Prepared, unit: Unit, codes: Codes, settings: Sequence[TagSettings],
                  method: Method, workers: int, tags: Sequence[Hashable]) -> npt.NDArray[np.int64]:
    """Kept positions of every tag's series (code c: settings[c], named tags[c] in messages), ascending, in
    `workers` threads.

    Each tag's rows are walked where they lie, through their positions; for
    two stages one coded dead-band walk over the whole table finds every
    tag's exceptions first (a percentage band on each tag's own span, and so
    a percentage deviation).
    """
    count = len(settings)
    spans = [0.0] * count
    if any(needs_door_span(tag[1]) for tag in settings):
        spans = finite_spans(float_values(prepared[1], prepared[3]), codes, count, overflow=math.inf)
    two_stages = method == "dead-band+swinging-door"
    doors = [resolved_settings(door_stage_settings(tag[1]) if two_stages else tag[1], span, tags[code])
             for code, (tag, span) in enumerate(zip(settings, spans))]
    order, bounds = _split_by_code(np.arange(len(codes), dtype=np.int64), codes, count)
    if two_stages:
        limits = resolved_series_limits([tag[0] for tag in settings], prepared[1], prepared[3], codes)
        found = _native.select_coded(*prepared, codes, 0, limits, unit, 0, len(codes), False)
        exceptions, exception_bounds = _split_by_code(index_array(found), codes, count)

    def run(code: int) -> npt.NDArray[np.int64]:
        rows = order[bounds[code]:bounds[code + 1]]
        if len(rows) == 0:
            return _NO_POSITIONS
        if two_stages:
            own = exceptions[exception_bounds[code]:exception_bounds[code + 1]]
            rows = rows[passed_on(np.searchsorted(rows, own), len(rows))]
        indices, _ = _walk(prepared, unit, doors[code], None, True, rows=np.ascontiguousarray(rows))
        return indices

    with ThreadPoolExecutor(max_workers=workers) as pool:
        parts = list(pool.map(run, range(count)))
    if not parts:
        return _NO_POSITIONS
    return np.sort(np.concatenate(parts))

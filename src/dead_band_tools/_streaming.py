"""select over whole series and Compressor over series fed in chunks."""
from __future__ import annotations

import threading
from collections.abc import Mapping
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from dead_band_tools import _native
from dead_band_tools._bands import Band, PercentBand, band_on_span, configured_span, finite_span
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
from dead_band_tools._durations import Duration
from dead_band_tools._limits import (
    CheckedLimits,
    ExactLimits,
    GivenTime,
    Limit,
    checked_limits,
    given_limits,
    resolved,
)
from dead_band_tools._mistakes import warn_if_january_1970
from dead_band_tools._pickled_states import (
    state_code,
    state_fields,
    state_float,
    state_int,
    state_labels,
    state_point,
)
from dead_band_tools._zones import local_to_utc

# A retained point as the native loop carries it: (timestamp_ms, value, quality).
Point: TypeAlias = tuple[int, float, int]

_STATE_FIELDS = ("dead_band", "min_time", "max_time", "last")
_OWNER = "Compressor"


def _run(prepared: Prepared, unit: Unit, limits: ExactLimits,
         last: Point | None) -> tuple[npt.NDArray[np.int64], Point | None]:
    """(indices array, new last row) of one native walk over prepared columns."""
    indices, last = _native.select(*prepared, limits, last, unit)
    return index_array(indices), last


def select(timestamps: Column, values: Column, qualities: Column | None = None, *, dead_band: Band = 1e-6,
           min_time: Duration = 0, max_time: Duration = 3600, unit: TimeUnit = "ms",
           tz: str | None = None, span: Limit | None = None, low: Limit | None = None,
           high: Limit | None = None) -> npt.NDArray[np.int64]:
    """Row indices of the rows that dead-band compression retains.

    The rule is that of `dead_band.compress_dataframe_cython` but for NaN
    values: row 0 is retained; a later row is retained when, against the
    last retained row, its time distance is more than `max_time`, or its
    value differs (see below), or its quality differs; and its time
    distance is also more than `min_time`.  Every test is strict, and
    distances count both ways.

    A value differs when the double difference, rounded to single
    precision, is more than `dead_band`.  A NaN value (a missing reading)
    differs from every number and equals NaN: the first NaN after a number
    and the first number after NaNs are changes, and a run of NaNs keeps
    its first row (each subject to `min_time` as any change), so a gap in
    the readings stays visible in the retained rows.

    Parameters
    ----------
    timestamps : integers or floats counting `unit` since the epoch, or
        datetime64 of any unit.
        Every timestamp is converted exactly to milliseconds and truncated
        toward zero (-1.5 ms becomes -1 ms; 1.0009 s becomes 1000 ms).
        The `apply` path of `compress_dataframe_cython`, which goes
        through a float, can differ from this by one millisecond.  tz-aware
        columns are read as their UTC instants.  NaT, NaN and NA raise
        ValueError.
    values : any real number type (float64, float32, integers up to 2**53
        in magnitude, pandas' nullable Int64/Float64 whose NA reads as NaN).
    qualities : any integer type (unsigned 64-bit too), booleans, text
        (object, str, pandas' string dtypes) or categorical, or None for
        one constant quality.  The rule only asks whether two qualities
        are equal, so labels such as "Good" and "Bad" are taken as they
        are; integers and booleans are read in place, other kinds coded by
        equality first.  A missing quality (NA of a nullable column, None,
        NaN, a categorical's NaN) is refused, naming its row.  For integer
        codes in a table's kept rows, map the labels before compressing:
        ``df["Quality"].map({"Good": 192, "Uncertain": 64, "Bad": 0})``.
        Each column may be a numpy array (any strides, either byte order,
        read-only too), a pandas or polars Series, anything with
        ``to_numpy()`` or anything that exports a one-dimensional buffer.
        Every element is widened as it is read: no column is copied.
    dead_band : int or float, 0 or more, in value units; or a percentage
        text such as "0.5%": that share of the finite span of `values`
        (largest minus smallest finite value).
    min_time, max_time : seconds (int or float, 0 or more), or durations:
        datetime.timedelta, pandas.Timedelta, numpy.timedelta64 of any
        fixed unit (taken exactly) or texts such as "15min", "1h" or
        "00:15:00".
    unit : "s", "ms" (the default), "us" or "ns": what one count of
        numeric timestamps is; or "excel": spreadsheet serial dates, days
        since 1899-12-30 with a fraction (46376.5 is 2026-12-20 12:00),
        converted exactly to milliseconds and truncated toward zero as the
        other units are (serials before 61 fall before 1900-03-01, where
        spreadsheets count a 29 February 1900 that never was).  datetime64
        timestamps take only the default.
    tz : None, or a zone name such as "Europe/Berlin": naive datetime64
        timestamps are then local time there and are converted to UTC.  A
        local time that a change to daylight saving time skips is refused;
        one in the hour that the change back repeats is read by row order
        (before the clock steps back: the first pass, from the step on: the
        second).  Without `tz`, naive timestamps are UTC.
    span, or low and high : the configured span of the tag (finite,
        `span` more than 0, `low` less than `high`; `span` and `low`/`high`
        are not given together): a percentage dead band is then that share
        of `span` (or of `high` - `low`) instead of the values' own span,
        worked out the same way.  A dead band in value units ignores it.

    Returns
    -------
    numpy.ndarray of int64: the ascending positions of the retained rows.

    Raises
    ------
    TypeError for unsupported objects or dtypes and for limits of other
    types; ValueError for negative or NaN limits, a duration given as the
    dead band (it is in value units), columns that are not
    one-dimensional or of unequal lengths, NaT, NaN timestamps, NA
    qualities, integer values beyond 2**53, times beyond the int64
    millisecond range; each naming the argument or the row.

    The loop runs without the interpreter lock, so threads can compress
    different series on all cores at once.

    Warns (dead_band_tools.LikelyMistakeWarning, once per call) when every
    timestamp falls within January 1970: a unit mistaken, such as serial
    dates read as seconds.
    """
    limits = checked_limits(dead_band, min_time, max_time, span=configured_span(span, low, high))
    if tz is not None:
        timestamps = local_to_utc(timestamps, tz)
    prepared, native_unit = columns(timestamps, values, qualities, unit)
    indices = selected(prepared, native_unit, limits)
    warn_if_january_1970(prepared[0], native_unit, unit)
    return indices


def selected(prepared: Prepared, unit: Unit, limits: CheckedLimits) -> npt.NDArray[np.int64]:
    """The retained rows of one whole series of prepared columns; a percentage band is worked out on its span."""
    band, min_ms, max_ms = limits
    if isinstance(band, PercentBand):
        band = band.resolve(finite_span(float_values(prepared[1], prepared[3])))
    indices, _ = _native.select(*prepared, (band, min_ms, max_ms), None, unit)
    return index_array(indices)


def _checked_last(last: object, labels: list[Any] | None) -> Point | None:
    """The carried row of a pickled state: None or (int timestamp_ms, float value, int quality) in range, the
    quality the code of one of `labels` where there are labels."""
    point = state_point(last, _OWNER, "last", ("timestamp_ms", "value", "quality"))
    if point is None:
        return None
    timestamp, value, quality = point
    return (state_int(timestamp, _OWNER, "last timestamp"), state_float(value, _OWNER, "last value"),
            state_code(state_int(quality, _OWNER, "last quality"), labels, _OWNER, "last quality"))


class Compressor:
    """Dead-band compression of one series fed in chunks.

    ``push`` takes the next chunk (columns and `unit` as for `select`) and
    returns the indices of its retained rows within the chunk.  The last
    retained row is carried from chunk to chunk, so chunks of any sizes,
    empty ones included, retain exactly the rows that one `select` over the
    whole series retains.  Limits as for `select`, except that a percentage
    dead band is taken only with a configured span (`span`, or `low` and
    `high`): a span of the values pushed so far would change the rule in
    the middle of the stream.  The band is then worked out once; `dead_band`,
    the repr and the pickled state hold it in value units.  A Compressor
    pickles with its carried row, so a long job can stop and resume.

    Several threads may push into one Compressor: each push (and reset)
    runs alone, under the Compressor's lock, so none is lost or mixed with
    another.  The series is then the chunks in the order in which their
    pushes got the lock: push a series whose order matters from one thread,
    or in an order that the threads agree on.
    """

    def __init__(self, dead_band: Band = 1e-6, min_time: Duration = 0, max_time: Duration = 3600, *,
                 span: Limit | None = None, low: Limit | None = None, high: Limit | None = None) -> None:
        given_band, given_min, given_max = given_limits(dead_band, min_time, max_time)
        band = band_on_span(given_band, configured_span(span, low, high))
        if isinstance(band, PercentBand):
            raise ValueError(f"dead_band = {dead_band!r}: a Compressor takes no percentage without a configured "
                             f"span (span=, or low= and high=): the span of the values pushed so far would change "
                             f"the rule in the middle of the stream; or give the band in value units")
        self._dead_band: int | float = band
        self._times: tuple[GivenTime, GivenTime] = (given_min, given_max)
        self._limits = resolved(checked_limits(band, min_time, max_time), 0.0)
        self._last: Point | None = None
        # The codes of label qualities; None while the series has integers or nothing.
        self._labels: QualityLabels | None = None
        # Held from reading a chunk's columns to carrying the last row on.
        self._lock = threading.Lock()

    @property
    def dead_band(self) -> int | float:
        return self._dead_band

    @property
    def min_time(self) -> GivenTime:
        return self._times[0]

    @property
    def max_time(self) -> GivenTime:
        return self._times[1]

    @property
    def last(self) -> tuple[int, float, Any] | None:
        """The last retained point (timestamp_ms, value, quality), or None before any; the quality is the
        label itself for label qualities."""
        last, labels = self._last, self._labels
        if last is None or labels is None:
            return last
        return (last[0], last[1], labels.label(last[2]))

    def push(self, timestamps: Column, values: Column, qualities: Column | None = None, *,
             unit: TimeUnit = "ms") -> npt.NDArray[np.int64]:
        """Indices, within this chunk, of its retained rows (int64 array).

        A chunk that fails (wrong dtype, NaT, ...) changes nothing.
        """
        with self._lock:
            coded, labels, added = streamed_qualities(self._labels, qualities, self._last is not None, _OWNER)
            prepared, native_unit = columns(timestamps, values, coded, unit)
            indices, self._last = _run(prepared, native_unit, self._limits, self._last)
            if labels is not None:
                labels.keep(added)
            self._labels = labels
        return indices

    def reset(self) -> None:
        """Forget the carried row (and the quality labels): the next push starts a new series."""
        with self._lock:
            self._last = None
            self._labels = None

    def __getstate__(self) -> dict[str, Any]:
        with self._lock:
            return {"dead_band": self.dead_band, "min_time": self.min_time, "max_time": self.max_time,
                    "last": self._last, "quality_labels": None if self._labels is None else self._labels.labels}

    def __setstate__(self, state: Mapping[str, Any]) -> None:
        fields = state_fields(state, _OWNER, _STATE_FIELDS)
        # A state without the field has integer qualities.
        labels = state_labels(fields.get("quality_labels"), _OWNER)
        last = _checked_last(fields["last"], labels)
        # The limits are checked as by the constructor, which names the field.
        type(self).__init__(self, fields["dead_band"], fields["min_time"], fields["max_time"])
        self._last = last
        self._labels = None if labels is None else QualityLabels(list(labels))

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(dead_band={self.dead_band!r}, min_time={self.min_time!r}, "
                f"max_time={self.max_time!r})")


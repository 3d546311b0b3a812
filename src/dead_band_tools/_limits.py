"""Limits reduced to the exact ints and floats that the native rule takes.

The dead band is a number of value units, 0 or more, or a percentage of
the series' span (see `_bands`); the time limits are seconds or durations
(see `_durations`), in milliseconds for the native rule.  numpy scalars are
first turned into the int or float of the same value: the comparisons are
then Python's exact int-versus-float ones, not numpy's.
"""
import datetime
from collections.abc import Hashable, Mapping
from dataclasses import dataclass
from typing import Any, TypeAlias, cast

import numpy as np
import numpy.typing as npt

from dead_band_tools._bands import (
    SPAN_NAMES,
    Band,
    Codes,
    PercentBand,
    band_on_span,
    dead_band_limit,
    finite_spans,
    spec_span,
)
from dead_band_tools._columns import float_values
from dead_band_tools._durations import Duration, given_time_limit, time_limit_milliseconds

LIMIT_NAMES = ("dead_band", "min_time", "max_time", *SPAN_NAMES)

# A limit in value units: an int or a float (numpy scalars are taken by their value).
Limit: TypeAlias = float | np.integer[Any] | np.floating[Any]
# Per-tag limits: tag -> some of {"dead_band", "min_time", "max_time"} and a configured span ("span", or "low"
# and "high").
TagLimits: TypeAlias = Mapping[Hashable, Mapping[str, Band | Duration]]
# (dead_band, min_time_ms, max_time_ms) as exact ints and floats.
ExactLimits: TypeAlias = tuple[int | float, int | float, int | float]
# The same before a percentage band is worked out on a span.
CheckedLimits: TypeAlias = tuple[int | float | PercentBand, int | float, int | float]
# A time limit as it was given: numbers made exact, durations as they are.
GivenTime: TypeAlias = int | float | datetime.timedelta | np.timedelta64 | str


def given_limits(dead_band: object, min_time: object,
                 max_time: object) -> tuple[int | float | PercentBand, GivenTime, GivenTime]:
    """The three limits as given, checked, numbers made exact (for display and pickling)."""
    return (dead_band_limit(dead_band), given_time_limit(min_time, "min_time"),
            given_time_limit(max_time, "max_time"))


def checked_limits(dead_band: object, min_time: object, max_time: object, owner: Hashable = None,
                   span: float | None = None) -> CheckedLimits:
    """(dead_band, min_time_ms, max_time_ms): the band exact or a PercentBand, the times in milliseconds.

    `owner` names whose limits they are in messages (a tag); a percentage
    band is worked out on `span` (a checked configured span) where one is
    given.
    """
    # Plain ints and floats need no check beyond the sign, which NaN fails too.
    if ((type(dead_band) is int or type(dead_band) is float) and (type(min_time) is int or type(min_time) is float)
            and (type(max_time) is int or type(max_time) is float) and dead_band >= 0 and min_time >= 0
            and max_time >= 0):
        return (dead_band, 1000 * min_time, 1000 * max_time)
    suffix = "" if owner is None else f" of tag {owner!r}"
    return (band_on_span(dead_band_limit(dead_band, f"dead_band{suffix}"), span),
            time_limit_milliseconds(min_time, f"min_time{suffix}"),
            time_limit_milliseconds(max_time, f"max_time{suffix}"))


def needs_span(limits: CheckedLimits) -> bool:
    return isinstance(limits[0], PercentBand)


def resolved(limits: CheckedLimits, span: float) -> ExactLimits:
    """Native limits, a percentage band worked out on `span`."""
    band, min_ms, max_ms = limits
    return (band.resolve(span) if isinstance(band, PercentBand) else band, min_ms, max_ms)


def resolved_series_limits(series_limits: list[CheckedLimits], values: npt.NDArray[Any],
                           value_mask: npt.NDArray[np.bool_] | None, codes: Codes) -> list[ExactLimits]:
    """Native limits of each series (rows of code s: series_limits[s]): a percentage band is that share of the
    series' own finite span."""
    spans = [0.0] * len(series_limits)
    if any(needs_span(limits) for limits in series_limits):
        spans = finite_spans(float_values(values, value_mask), codes, len(series_limits))
    return [resolved(limits, span) for limits, span in zip(series_limits, spans)]


@dataclass(frozen=True)
class GroupLimits:
    """The checked limits of `count` series coded 0 .. count - 1: `own[code]` for the series given limits of
    their own, `default` for all others."""

    default: CheckedLimits
    own: Mapping[int, CheckedLimits]
    count: int


def resolved_group_limits(group: GroupLimits, values: npt.NDArray[Any], value_mask: npt.NDArray[np.bool_] | None,
                          codes: Codes) -> list[ExactLimits]:
    """Native limits of each series, as `resolved_series_limits` gives them.

    A default that needs no span is resolved once, and the series that have
    it share that one tuple; a percentage default is worked out on each
    series' own span.
    """
    spans = [0.0] * group.count
    if needs_span(group.default) or any(needs_span(limits) for limits in group.own.values()):
        spans = finite_spans(float_values(values, value_mask), codes, group.count)
    if needs_span(group.default):
        series = [resolved(group.default, span) for span in spans]
    else:
        series = [resolved(group.default, 0.0)] * group.count
    for code, limits in group.own.items():
        series[code] = resolved(limits, spans[code])
    return series


def tag_limits(spec: object, defaults: Mapping[str, object], tag: Hashable) -> CheckedLimits:
    """Checked limits of one tag: `spec` (a mapping) over the keyword defaults.

    The tag's own "span" or "low"/"high" replace the default configured span
    (`defaults["span"]`, checked) where it gives any.
    """
    if not isinstance(spec, Mapping):
        raise TypeError(f"limits for tag {tag!r} must be a mapping of limit names, not {type(spec).__name__}")
    unknown = [name for name in spec if name not in LIMIT_NAMES]
    if unknown:
        raise TypeError(f"limits for tag {tag!r} name unknown limits {unknown}; known are {list(LIMIT_NAMES)}")
    merged = dict(defaults)
    merged.update(spec)
    span = spec_span(spec, cast(float | None, defaults.get("span")), tag)
    return checked_limits(merged["dead_band"], merged["min_time"], merged["max_time"], owner=tag, span=span)

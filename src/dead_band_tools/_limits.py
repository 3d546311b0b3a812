"""Limits reduced to the exact ints and floats that the native rule takes.

The time limits are seconds, scaled to milliseconds as `1000 * limit`, the
very product `dead_band.compress_dataframe_cython` forms, so that both
compare a distance with the same number.  numpy scalars are first turned
into the int or float of the same value: the comparisons are then Python's
exact int-versus-float ones, not numpy's.
"""
from collections.abc import Hashable, Mapping
from typing import Any, TypeAlias

import numpy as np

LIMIT_NAMES = ("dead_band", "min_time", "max_time")

# A limit: an int or a float (numpy scalars are taken by their value).
Limit: TypeAlias = float | np.integer[Any] | np.floating[Any]
# Per-tag limits: tag -> some of {"dead_band", "min_time", "max_time"}.
TagLimits: TypeAlias = Mapping[Hashable, Mapping[str, Limit]]
# (dead_band, min_time, max_time) as exact ints and floats.
ExactLimits: TypeAlias = tuple[int | float, int | float, int | float]


def exact_number(value: object, name: str) -> int | float:
    """`value` as an exact int or float of the same value, or TypeError."""
    if type(value) is int or type(value) is float:
        return value
    if isinstance(value, (int, np.integer, np.bool_)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        converted = float(value)
        # Only a long double can hold what a float cannot.
        if converted == converted and np.longdouble(converted) != value:
            raise ValueError(f"{name} = {value!r} has no exact float value")
        return converted
    raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")


def exact_limits(dead_band: object, min_time: object, max_time: object) -> ExactLimits:
    """The three limits as given (seconds for the times), made exact."""
    return (exact_number(dead_band, "dead_band"), exact_number(min_time, "min_time"),
            exact_number(max_time, "max_time"))


def native_limits(dead_band: object, min_time: object, max_time: object) -> ExactLimits:
    """(dead_band, min_time_ms, max_time_ms) as the native functions take them."""
    dead_band, min_time, max_time = exact_limits(dead_band, min_time, max_time)
    return (dead_band, 1000 * min_time, 1000 * max_time)


def tag_limits(spec: object, defaults: Mapping[str, object], tag: Hashable) -> ExactLimits:
    """Native limits of one tag: `spec` (a mapping) over the keyword defaults."""
    if not isinstance(spec, Mapping):
        raise TypeError(f"limits for tag {tag!r} must be a mapping of limit names, not {type(spec).__name__}")
    unknown = [name for name in spec if name not in LIMIT_NAMES]
    if unknown:
        raise TypeError(f"limits for tag {tag!r} name unknown limits {unknown}; known are {list(LIMIT_NAMES)}")
    merged = dict(defaults)
    merged.update(spec)
    return native_limits(merged["dead_band"], merged["min_time"], merged["max_time"])

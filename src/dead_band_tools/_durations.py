"""Time limits given as numbers of seconds or as durations.

A number (int or float, numpy scalars by their value) is seconds, scaled to
milliseconds as `1000 * limit`, the very product that
`dead_band.compress_dataframe_cython` forms.  A duration
(`datetime.timedelta`, `pandas.Timedelta`, `numpy.timedelta64` of any fixed
unit, or a text such as "15min", "1h" or "00:15:00" that pandas reads as a
duration) is taken at its exact value.  The rule only ever asks whether an
integer distance in milliseconds exceeds the limit, and an integer exceeds
a real number L exactly when it exceeds floor(L), so a duration becomes the
int floor of its exact length in milliseconds: 1 ns is 0 ms, and any
distance of 1 ms or more exceeds it.
"""
import datetime
import math
import re
from fractions import Fraction
from typing import Any, TypeAlias

import numpy as np
import pandas as pd

# A time limit: seconds (an int or a float, numpy scalars by their value), or
# a duration.
Duration: TypeAlias = float | np.integer[Any] | np.floating[Any] | datetime.timedelta | np.timedelta64 | str

# Milliseconds in one count of each fixed-length unit of numpy's timedelta64.
_UNIT_MILLISECONDS = {
    "W": Fraction(604_800_000),
    "D": Fraction(86_400_000),
    "h": Fraction(3_600_000),
    "m": Fraction(60_000),
    "s": Fraction(1000),
    "ms": Fraction(1),
    "us": Fraction(1, 10**3),
    "ns": Fraction(1, 10**6),
    "ps": Fraction(1, 10**9),
    "fs": Fraction(1, 10**12),
    "as": Fraction(1, 10**15),
}

# A text that is a plain number is seconds, as on the command line; pandas
# alone would read "10" as ten nanoseconds.
_NUMBER_TEXT = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|[+-]?(inf|infinity)", re.IGNORECASE)
_INTEGER_TEXT = re.compile(r"[+-]?\d+")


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


def _timedelta64_milliseconds(value: np.timedelta64, name: str) -> Fraction:
    if np.isnat(value):
        raise ValueError(f"{name} must be a duration, not NaT")
    unit, count = np.datetime_data(value.dtype)
    if unit not in _UNIT_MILLISECONDS:
        raise ValueError(f"{name} = {value!r} has no fixed length (unit {unit!r})")
    return _UNIT_MILLISECONDS[unit] * count * int(value.astype(np.int64))


def _pandas_milliseconds(value: pd.Timedelta) -> Fraction:
    # Timedelta.value counts nanoseconds whatever the unit it was made in.
    return Fraction(value.value, 10**6)


def _timedelta_milliseconds(value: datetime.timedelta) -> Fraction:
    microseconds = (value.days * 86_400 + value.seconds) * 10**6 + value.microseconds
    return Fraction(microseconds, 1000)


def _seconds_text(text: str) -> int | float | None:
    """The int or float of a plain number text, or None for any other text."""
    raw = text.strip()
    if _INTEGER_TEXT.fullmatch(raw):
        return int(raw)
    if _NUMBER_TEXT.fullmatch(raw):
        return float(raw)
    return None


def _duration_text_milliseconds(text: str, name: str) -> Fraction:
    try:
        duration = pd.Timedelta(text.strip())
    except ValueError:
        raise ValueError(f"{name} = {text!r} is neither a number of seconds nor a duration such as "
                         f"'15min', '1h' or '00:15:00'") from None
    if not isinstance(duration, pd.Timedelta):
        raise ValueError(f"{name} = {text!r} is not a duration")
    return _pandas_milliseconds(duration)


def _checked_seconds(seconds: int | float, name: str) -> int | float:
    if isinstance(seconds, float) and math.isnan(seconds):
        raise ValueError(f"{name} must be a number of seconds or a duration, not NaN")
    if seconds < 0:
        raise ValueError(f"{name} must not be negative, got {seconds!r}")
    return seconds


def _checked_milliseconds(milliseconds: Fraction, name: str, given: object) -> int:
    if milliseconds < 0:
        raise ValueError(f"{name} must not be negative, got {given!r}")
    return math.floor(milliseconds)


def time_limit_milliseconds(limit: object, name: str) -> int | float:
    """The native form of a time limit: an exact int or float of milliseconds.

    ValueError for a negative or NaN limit, NaT, a duration text pandas
    cannot read and a timedelta64 of months or years; TypeError for any
    other type.
    """
    if type(limit) is int or type(limit) is float:
        return 1000 * _checked_seconds(limit, name)
    if isinstance(limit, pd.Timedelta):
        return _checked_milliseconds(_pandas_milliseconds(limit), name, limit)
    if isinstance(limit, datetime.timedelta):
        return _checked_milliseconds(_timedelta_milliseconds(limit), name, limit)
    if isinstance(limit, np.timedelta64):
        return _checked_milliseconds(_timedelta64_milliseconds(limit, name), name, limit)
    if isinstance(limit, str):
        seconds = _seconds_text(limit)
        if seconds is None:
            return _checked_milliseconds(_duration_text_milliseconds(limit, name), name, limit)
        return 1000 * _checked_seconds(seconds, name)
    if limit is pd.NaT:
        raise ValueError(f"{name} must be a duration, not NaT")
    try:
        seconds = exact_number(limit, name)
    except TypeError:
        raise TypeError(f"{name} must be a number of seconds or a duration (datetime.timedelta, pandas.Timedelta, "
                        f"numpy.timedelta64 or a text such as '15min'), not {type(limit).__name__}") from None
    return 1000 * _checked_seconds(seconds, name)


def given_time_limit(limit: object, name: str) -> int | float | datetime.timedelta | np.timedelta64 | str:
    """A time limit as it is kept for display and pickling: numbers made exact, durations as given."""
    time_limit_milliseconds(limit, name)
    if isinstance(limit, (str, datetime.timedelta, np.timedelta64)):
        return limit
    return exact_number(limit, name)

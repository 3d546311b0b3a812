"""The dead band: a number of value units, or a percentage of a series' span.

A percentage such as "0.5%" stands for that share of the finite span of
the whole series (largest minus smallest finite value; 0 when there are
none or the difference overflows), worked out as `amount / 100 * span` in
floats, as the command line does.  Only calls that see a whole series at
once can take one: a span of the values pushed so far would change the
rule in the middle of a stream.

A configured span (`span`, or the range `low` .. `high` as historians set
up a tag) stands in for the data's span: a percentage is then that share of
it, worked out the same way, and no pass over the data is needed, so the
streaming objects take percentages too.  With a band in value units, a
configured span has no effect.
"""
import datetime
import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from dead_band_tools._durations import exact_number

# Each row's series as a small integer (of any signed width: a categorical's
# codes are used as they are).
Codes: TypeAlias = npt.NDArray[np.signedinteger[Any]]

# A dead band: a number of value units, or (where the whole series is seen) a
# percentage text such as "0.5%".
Band: TypeAlias = float | np.integer[Any] | np.floating[Any] | str


@dataclass(frozen=True)
class PercentBand:
    """A dead band of `amount` percent of the span."""

    amount: float
    text: str

    def resolve(self, span: float) -> float:
        return self.amount / 100.0 * span


def _checked_band(band: int | float, name: str, given: object) -> int | float:
    if isinstance(band, float) and math.isnan(band):
        raise ValueError(f"{name} must be a number of value units, not NaN")
    if band < 0:
        raise ValueError(f"{name} must not be negative, got {given!r}")
    return band


def _percent_band(text: str, name: str) -> PercentBand:
    raw = text.strip()
    if not raw.endswith("%"):
        raise ValueError(f"{name} = {text!r}: a dead band text must be a percentage of the span such as '0.5%'")
    try:
        amount = float(raw[:-1].strip())
    except ValueError:
        raise ValueError(f"{name} = {text!r} is not a percentage such as '0.5%'") from None
    if not math.isfinite(amount):
        raise ValueError(f"{name} = {text!r}: a percentage must be finite")
    _checked_band(amount, name, text)
    return PercentBand(amount, text)


def refuse_duration(value: object, name: str) -> None:
    """ValueError for a duration given where a number of value units is meant.

    numpy's timedelta64 is an integer type: without this, the units whose
    item() is an int (Y, M, ns) would pass as their bare count.
    pandas.Timedelta is a datetime.timedelta.
    """
    if isinstance(value, (datetime.timedelta, np.timedelta64)):
        raise ValueError(f"{name} = {value!r} is a duration, but {name} is in value units: give an int or a float")


def dead_band_limit(band: object, name: str = "dead_band") -> int | float | PercentBand:
    """An exact int or float, 0 or more, or a PercentBand for a percentage text."""
    if isinstance(band, str):
        return _percent_band(band, name)
    refuse_duration(band, name)
    try:
        number = exact_number(band, name)
    except TypeError:
        raise TypeError(f"{name} must be an int, a float or a percentage text such as '0.5%', "
                        f"not {type(band).__name__}") from None
    return _checked_band(number, name, band)


def finite_span(values: npt.NDArray[np.float64], overflow: float = 0.0) -> float:
    """Largest minus smallest finite value of a float64 array; 0.0 if none, `overflow` if the difference
    overflows."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0
    span = float(finite.max()) - float(finite.min())
    return span if math.isfinite(span) else overflow


def finite_spans(values: npt.NDArray[np.float64], codes: Codes, count: int,
                 overflow: float = 0.0) -> list[float]:
    """finite_span of each series 0 .. count - 1, its rows being those whose code it is."""
    finite = np.isfinite(values)
    kept_values, kept_codes = values[finite], codes[finite]
    low = np.full(count, np.inf)
    high = np.full(count, -np.inf)
    np.minimum.at(low, kept_codes, kept_values)
    np.maximum.at(high, kept_codes, kept_values)
    with np.errstate(over="ignore", invalid="ignore"):
        spans = high - low
    spans[np.isnan(spans) | (spans == -np.inf)] = 0.0
    spans[spans == np.inf] = overflow
    return [float(span) for span in spans]


SPAN_NAMES = ("span", "low", "high")


def _finite_number(value: object, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or isinstance(value, str):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    refuse_duration(value, name)
    number = float(exact_number(value, name))
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return number


def configured_span(span: object = None, low: object = None, high: object = None, owner: object = None) -> float | None:
    """The span a percentage is taken of: `span`, or `high` - `low`; None when neither is given.

    `span` is finite and more than 0; `low` and `high` come together, finite,
    `low` < `high`; giving `span` and `low`/`high` both is refused.
    """
    suffix = "" if owner is None else f" of tag {owner!r}"
    if span is not None and (low is not None or high is not None):
        raise ValueError(f"give span{suffix} or low and high, not both")
    if span is not None:
        number = _finite_number(span, f"span{suffix}")
        if not number > 0:
            raise ValueError(f"span{suffix} must be more than 0, got {span!r}")
        return number
    if low is None and high is None:
        return None
    if low is None or high is None:
        raise ValueError(f"low{suffix} and high{suffix} come together: got only "
                         f"{'high' if low is None else 'low'}")
    bottom, top = _finite_number(low, f"low{suffix}"), _finite_number(high, f"high{suffix}")
    if not bottom < top:
        raise ValueError(f"low{suffix} must be less than high{suffix}, got low={low!r}, high={high!r}")
    width = top - bottom
    if not math.isfinite(width):
        raise ValueError(f"high{suffix} - low{suffix} overflows (low={low!r}, high={high!r})")
    return width


def spec_span(spec: Mapping[str, object], default: float | None, owner: object) -> float | None:
    """A tag's configured span: its own `span` or `low`/`high` where it gives any, else `default`."""
    if not any(name in spec for name in SPAN_NAMES):
        return default
    return configured_span(spec.get("span"), spec.get("low"), spec.get("high"), owner)


def band_on_span(band: int | float | PercentBand, span: float | None) -> int | float | PercentBand:
    """A percentage band worked out on a configured span; anything else as it is."""
    if span is not None and isinstance(band, PercentBand):
        return band.resolve(span)
    return band

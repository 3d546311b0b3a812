"""Every variant's stated bound, one stage and two, checked by an independent checker.

The checker joins consecutive kept rows by straight lines and measures each
dropped reading that the bound covers; where the double result lies near the
bound it recomputes the line in exact rational arithmetic.  The series mix
random walks, steps and ramps with equal timestamps, steps back, NaN runs,
quality changes and subnormal values, and min_time > 0.
"""
import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import SwingingDoor, compress_frame, select, swinging_door

TWO_STAGES = "dead-band+swinging-door"
UNIT_ROUNDOFF = 2.0**-53
FACTORS = {"strict": 1, "classic": 2, "reach": 1}
DAY_MS = 86_400_000


def _exact_miss(t, y, a, b, i):
    """|line from a to b at t_i - y_i| in exact arithmetic."""
    fraction = Fraction(int(t[i] - t[a]), int(t[b] - t[a]))
    line = Fraction(y[a]) + (Fraction(y[b]) - Fraction(y[a])) * fraction
    return abs(line - Fraction(y[i]))


def violations(t, y, kept, allowed, covered):
    """The dropped readings that `covered` names and the line between their kept neighbours misses by more
    than `allowed` plus the rounding margin 16 u (allowed + |y_a| + |y_i| + |y_b|)."""
    kept = np.asarray(kept)
    found = []
    for i in np.setdiff1d(np.arange(len(y)), kept):
        if not covered[i]:
            continue
        at = int(np.searchsorted(kept, i))
        a, b = int(kept[at - 1]), int(kept[at])
        if math.isnan(y[i]):
            # Only a NaN anchor's line (NaN) may stand for a dropped NaN.
            if not math.isnan(y[a]):
                found.append((i, "NaN dropped between numbers"))
            continue
        if not (math.isfinite(y[a]) and math.isfinite(y[b]) and t[a] < t[i] < t[b]):
            found.append((i, "dropped outside a line between numbers"))
            continue
        limit = allowed + 16 * UNIT_ROUNDOFF * (allowed + abs(y[a]) + abs(y[i]) + abs(y[b]))
        line = y[a] + (y[b] - y[a]) * ((t[i] - t[a]) / (t[b] - t[a]))
        if abs(line - y[i]) < limit / 2:
            continue
        if _exact_miss(t, y, a, b, i) > Fraction(limit):
            found.append((i, float(_exact_miss(t, y, a, b, i)), limit))
    return found


@st.composite
def series(draw, times_rise=False, tiny=True):
    """(timestamps ms, values, qualities or None, deviation) of up to 120 readings; `tiny` lets values near the
    smallest deviation taken, some subnormal, in."""
    n = draw(st.integers(1, 120))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    shape = draw(st.sampled_from(["walk", "steps", "ramp", "tiny"] if tiny else ["walk", "steps", "ramp"]))
    deviation = draw(st.sampled_from([0.05, 0.5, 2.0]))
    if shape == "walk":
        values = np.cumsum(rng.normal(0, 1, n))
    elif shape == "steps":
        values = np.repeat(rng.integers(-4, 4, n // 4 + 1), 4)[:n].astype(np.float64)
    elif shape == "ramp":
        values = np.arange(n) * rng.uniform(-2, 2) + rng.normal(0, 0.3, n)
    else:
        # Values near the smallest deviation taken, some of them subnormal.
        scale = 2.0**-890
        values = np.cumsum(rng.normal(0, 1, n)) * scale
        values = np.where(rng.random(n) < 0.3, rng.choice([0.0, 5e-324, -1e-316, 2.2e-308], n), values)
        deviation *= scale
    steps = rng.choice([1, 1, 2, 60, 86_400], n).astype(np.int64) * 1000
    if not times_rise and draw(st.booleans()):
        steps = np.where(rng.random(n) < 0.1, rng.choice([0, -1500], n), steps)
    timestamps = np.cumsum(steps).astype(np.int64)
    if draw(st.booleans()):
        runs = rng.random(n) < 0.08
        values[runs | np.roll(runs, 1) | np.roll(runs, 2)] = np.nan
    qualities = None
    if draw(st.booleans()):
        qualities = rng.choice(np.array([0, 192], dtype=np.int64), n, p=[0.1, 0.9])
    return timestamps, values, qualities, deviation


def beyond_min_time(timestamps, rows, min_ms):
    """Whether each reading lies more than min_ms after the last of `rows` at or before it."""
    rows = np.asarray(rows)
    before = rows[np.searchsorted(rows, np.arange(len(timestamps)), side="right") - 1]
    return timestamps - timestamps[before] > min_ms


@settings(max_examples=500, deadline=None)
@given(series(), st.sampled_from(["strict", "classic", "reach"]), st.sampled_from([0, 0, 1.5, 70]),
       st.sampled_from([3600, 100, math.inf]))
def test_one_stage_keeps_its_bound_for_every_reading_beyond_min_time(case, variant, min_time, max_time):
    timestamps, values, qualities, deviation = case
    kept = swinging_door(timestamps, values, qualities, deviation=deviation, min_time=min_time, max_time=max_time,
                         variant=variant)
    assert kept[0] == 0 and kept[-1] == len(values) - 1 and (np.diff(kept) > 0).all()
    covered = beyond_min_time(timestamps, kept, 1000 * min_time)
    assert violations(timestamps, values, kept, FACTORS[variant] * deviation, covered) == []


@settings(max_examples=400, deadline=None)
# The dead band compares single-precision differences, which underflow for
# values as small as the tiny series'.
@given(series(times_rise=True, tiny=False), st.sampled_from(["strict", "classic", "reach"]),
       st.sampled_from([0.1, 1.0]), st.sampled_from([0, 1.5, 70]), st.sampled_from([3600, 100, math.inf]))
def test_two_stages_keep_their_bound_beyond_min_time_of_each_exception(case, variant, band, min_time, max_time):
    timestamps, values, qualities, deviation = case
    band *= deviation
    table = pd.DataFrame({"Timestamp": timestamps, "Value": values,
                          "Quality": np.zeros(len(values), np.int64) if qualities is None else qualities})
    kept = compress_frame(table, method=TWO_STAGES, dead_band=band, deviation=deviation, min_time=min_time,
                          max_time=max_time, variant=variant).index.to_numpy()
    exceptions = select(timestamps, values, table["Quality"].to_numpy(), dead_band=band, min_time=min_time,
                        max_time=max_time)
    covered = beyond_min_time(timestamps, exceptions, 1000 * min_time) | np.isin(np.arange(len(values)), exceptions)
    # The dead band compares single-precision differences.
    allowed = FACTORS[variant] * deviation + 2 * band * (1 + 2.0**-22)
    assert violations(timestamps, values, kept, allowed, covered) == []


@pytest.mark.parametrize("variant", ["strict", "classic", "reach"])
def test_two_stages_with_min_time_keep_the_exception_the_door_would_pass_over(variant):
    # The dead band hands on 0, 3, 4 (the step) and 9; a door that applied
    # min_time 1.5 s again passed over 4 from 3 and kept 0, 3, 9, whose line
    # missed row 6 by 3.
    values = np.array([0, 0, 0, 0, 6, 6, 6, 6, 6, 6], dtype=np.float64)
    table = pd.DataFrame({"Timestamp": np.arange(10, dtype=np.int64) * 1000, "Value": values,
                          "Quality": np.zeros(10, np.int64)})
    kept = compress_frame(table, method=TWO_STAGES, dead_band=0.5, deviation=1.0, min_time=1.5, variant=variant)
    assert kept.index.tolist() == [0, 3, 4, 9]
    line = np.interp(np.arange(10.0), kept.index.to_numpy(np.float64), kept["Value"].to_numpy())
    assert np.abs(line - values).max() <= 1.0 + 2 * 0.5


@pytest.mark.parametrize("call", [
    lambda **options: swinging_door([0, DAY_MS, 2 * DAY_MS], [0.0, 1e-316, 0.0], **options),
    lambda **options: SwingingDoor(**options),
    lambda **options: compress_frame(pd.DataFrame({"Timestamp": [0, DAY_MS, 2 * DAY_MS],
                                                   "Value": [0.0, 1e-316, 0.0], "Quality": [0, 0, 0]}),
                                     method="swinging-door", **options),
])
@pytest.mark.parametrize("variant", ["strict", "classic", "reach"])
def test_a_deviation_whose_slopes_can_underflow_is_refused(call, variant):
    with pytest.raises(ValueError, match=r"below 2\*\*-900 .* scale the values"):
        call(deviation=1e-318, variant=variant)


def test_a_percentage_of_a_tiny_span_is_refused_and_the_scaled_series_keeps_its_bound():
    stamps = np.array([0, DAY_MS, 2 * DAY_MS], dtype=np.int64)
    values = np.array([0.0, 1e-316, 0.0])
    with pytest.raises(ValueError, match=r"deviation = '1%' of the span of the values .* below 2\*\*-900"):
        swinging_door(stamps, values, deviation="1%")
    # Scaled by a power of 2 (exact), the series keeps the middle reading.
    scaled = values * 2.0**1000
    kept = swinging_door(stamps, scaled, deviation=1e-318 * 2.0**1000)
    assert kept.tolist() == [0, 1, 2]

"""dead_band_tools.swinging_door and SwingingDoor: the kept rows, their error bound, streaming."""
import math
import pickle

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import SwingingDoor, swinging_door
from support.swinging_door_model import model_swinging_door
from support.threads import push_from_threads, pushed_in_turn

# The rounding margin of the bounds: 16 u (E + |y_A| + |y_i| + |y_K|), u = 2^-53.
UNIT_ROUNDOFF = 2.0**-53


def linear_at(positions, timestamps, values, kept):
    """The straight line between consecutive kept rows at each of `positions`, as a user computes it."""
    segment = np.searchsorted(kept, positions)
    a, b = kept[segment - 1], kept[segment]
    fraction = (timestamps[positions] - timestamps[a]).astype(np.float64) / (timestamps[b] - timestamps[a])
    return values[a] + (values[b] - values[a]) * fraction, a, b


def worst_excess(timestamps, values, kept, allowed):
    """The largest error of a dropped reading beyond `allowed` (plus rounding); <= 0 when the bound holds.

    A dropped NaN must be reconstructed as NaN; a dropped number must lie
    strictly between the times of its kept neighbours and be reconstructed
    from numbers.
    """
    kept = np.asarray(kept)
    dropped = np.setdiff1d(np.arange(len(values)), kept)
    if len(dropped) == 0:
        return 0.0
    line, a, b = linear_at(dropped, timestamps, values, kept)
    y = values[dropped]
    missing = np.isnan(y)
    assert np.isnan(line[missing]).all()
    y, line, a, b, dropped = y[~missing], line[~missing], a[~missing], b[~missing], dropped[~missing]
    assert (timestamps[a] < timestamps[dropped]).all() and (timestamps[dropped] < timestamps[b]).all()
    margin = 16 * UNIT_ROUNDOFF * (allowed + np.abs(values[a]) + np.abs(y) + np.abs(values[b]))
    excess = np.abs(line - y) - (allowed + margin)
    return float(excess.max()) if len(excess) else 0.0


@st.composite
def series(draw):
    """Random walks, noisy ramps, steps and flat stretches, with repeated or backward times."""
    n = draw(st.integers(1, 200))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    shape = draw(st.sampled_from(["walk", "ramp", "steps", "flat", "mixed"]))
    if shape == "walk":
        values = np.cumsum(rng.normal(0, 1, n))
    elif shape == "ramp":
        values = np.arange(n) * rng.uniform(-3, 3) + rng.normal(0, 0.3, n)
    elif shape == "steps":
        values = np.repeat(rng.integers(-5, 5, n // 7 + 1), 7)[:n].astype(np.float64)
    elif shape == "flat":
        values = np.full(n, rng.normal())
    else:
        values = np.cumsum(rng.choice([0.0, 0.0, 1.0, -2.0, 0.1], n)) * rng.uniform(0.1, 1e3)
    if draw(st.booleans()):
        values = np.round(values, 1)
    steps = rng.choice([1, 1, 1, 2, 5, 60], n) * 1000
    if draw(st.booleans()):
        steps = np.where(rng.random(n) < 0.1, rng.choice([0, -1500], n), steps)
    timestamps = (1_700_000_000_000 + np.cumsum(steps)).astype(np.int64)
    if draw(st.booleans()):
        values[rng.random(n) < 0.1] = np.nan
    quality_pattern = draw(st.sampled_from(["none", "constant", "rare", "often"]))
    if quality_pattern == "none":
        qualities = None
    elif quality_pattern == "constant":
        qualities = np.full(n, 192, dtype=np.int64)
    else:
        qualities = rng.choice(np.array([0, 192], dtype=np.int64), n, p=[0.02, 0.98] if quality_pattern == "rare"
                               else [0.3, 0.7])
    deviation = draw(st.sampled_from([0.05, 0.5, 1.0, 3.0])) * (1 + np.nanmax(np.abs(values), initial=0) / 100)
    return timestamps, values, qualities, float(deviation)


MAX_TIMES = st.sampled_from([3600, 30, 7, math.inf])


# ---- the kept rows ----

SECONDS = 1000 * np.arange(12, dtype=np.int64)


@pytest.mark.parametrize("timestamps, values, qualities, options, expected", [
    pytest.param(SECONDS[:10], 2.0 * np.arange(10), None, {}, [0, 9], id="perfect ramp keeps 2 rows"),
    pytest.param(SECONDS[:8], [0, 0, 0, 0, 5, 5, 5, 5], None, {}, [0, 3, 4, 7], id="step keeps the rows around it"),
    pytest.param(SECONDS[:7], [0, 0, 0, 9, 0, 0, 0], None, {}, [0, 2, 3, 4, 6], id="spike keeps itself"),
    pytest.param(SECONDS[:10], np.arange(10.0), [192] * 5 + [0] * 5, {}, [0, 4, 5, 9],
                 id="quality change in a ramp"),
    pytest.param([0, 1000, 2000, 2000, 3000, 4000], [0, 1, 2, 2, 3, 4], None, {}, [0, 2, 3, 5],
                 id="equal timestamps"),
    pytest.param([0, 1000, 2000, 1000, 2000, 3000], [0, 1, 2, 1, 2, 3], None, {}, [0, 2, 3, 5], id="step back"),
    pytest.param([0, 1000], [0, 0], None, {}, [0, 1], id="two rows"),
    pytest.param([5000, 5000, 5000], [1, 1, 1], None, {}, [0, 1, 2], id="one timestamp"),
    pytest.param(SECONDS[:11], np.arange(11.0), None, {"max_time": 3}, [0, 3, 6, 9, 10], id="max_time on a ramp"),
    pytest.param([0, 1000, 100_000], [0, 0, 0], None, {"max_time": 10}, [0, 1, 2],
                 id="gap beyond max_time right after the anchor"),
    pytest.param(SECONDS[:8], [0, 1, 2, np.nan, np.nan, np.nan, 5, 6], None, {}, [0, 2, 3, 6, 7],
                 id="NaN run keeps its first row and the number after it"),
    pytest.param(SECONDS[:4], [np.nan] * 4, None, {}, [0, 3], id="only NaN"),
    pytest.param(SECONDS[:5], [0, 1, np.inf, np.inf, 4], None, {}, [0, 1, 2, 4], id="infinity like NaN"),
    pytest.param(SECONDS[:6], [0, 0, 9, 0, 0, 0], None, {"min_time": 2}, [0, 5],
                 id="min_time passes over a spike"),
    pytest.param([0, 1000], [0, 5], None, {"min_time": 5}, [0, 1], id="last row kept within min_time"),
    pytest.param(SECONDS[:3], [0, 1, 0.3], None, {"deviation": 0.6}, [0, 1, 2], id="strict: line misses by 0.85"),
    pytest.param(SECONDS[:3], [0, 1, 0.3], None, {"deviation": 0.6, "variant": "classic"}, [0, 2],
                 id="classic: within 2 deviations"),
    pytest.param(SECONDS[:5], [2, 2, 1, 0, 0], None, {}, [0, 2, 4], id="strict ends where row 3 fails"),
    pytest.param(SECONDS[:5], [2, 2, 1, 0, 0], None, {"variant": "reach"}, [0, 4],
                 id="reach: row 3 trails, row 4 fits again"),
    pytest.param(SECONDS[:6], [2, 2, 1, 0, 9, 9], None, {"variant": "reach"}, [0, 2, 3, 4, 5],
                 id="reach: the corridor empties, the trail is walked again from the last candidate"),
    pytest.param(SECONDS[:6], [2, 2, 1, 0, 0, 0], [192] * 4 + [0] * 2, {"variant": "reach"}, [0, 2, 3, 4, 5],
                 id="reach: a quality change ends at the last candidate"),
    # Reading 2's slope, d / tau, lies one unit in the last place above the
    # corridor's upper slope: a shortcut that multiplies by 1 / tau rounds it
    # onto the bound and lets it join.
    *[pytest.param([0, 7000, 14000], [0.0, -1.5556640625, -2.1113281249999996], None, {"variant": variant},
                   expected, id=f"{variant}: a slope one ulp above the corridor")
      for variant, expected in (("strict", [0, 1, 2]), ("classic", [0, 2]), ("reach", [0, 1, 2]))],
    pytest.param(SECONDS[:0], [], None, {}, [], id="empty"),
])
def test_hand_cases(timestamps, values, qualities, options, expected):
    options = {"deviation": 0.5, **options}
    timestamps = np.asarray(timestamps, dtype=np.int64)
    values = np.asarray(values, dtype=np.float64)
    qualities = None if qualities is None else np.asarray(qualities, dtype=np.int64)
    kept = swinging_door(timestamps, values, qualities, **options)
    assert kept.dtype == np.int64
    assert kept.tolist() == expected
    min_ms, max_ms = 1000 * options.get("min_time", 0), 1000 * options.get("max_time", 3600)
    assert model_swinging_door(timestamps, values, qualities, deviation=options["deviation"], min_ms=min_ms,
                               max_ms=max_ms, variant=options.get("variant", "strict")) == expected


@settings(max_examples=400, deadline=None)
@given(series(), st.sampled_from(["strict", "classic", "reach"]), MAX_TIMES, st.sampled_from([0, 0, 1.5, 7]))
def test_the_model_of_each_variant_keeps_the_same_rows(case, variant, max_time, min_time):
    timestamps, values, qualities, deviation = case
    kept = swinging_door(timestamps, values, qualities, deviation=deviation, min_time=min_time, max_time=max_time,
                         variant=variant)
    assert kept.tolist() == model_swinging_door(timestamps, values, qualities, deviation=deviation,
                                                min_ms=1000 * min_time, max_ms=1000 * max_time, variant=variant)


# Scales at the edges of double arithmetic: values that are subnormal (or
# round to 0), tiny, and huge ones whose differences and slopes overflow.
EXTREME_SCALES = st.sampled_from([2.0**-1070, 2.0**-960, 2.0**-905, 1e-300, 1e300, 2.0**1016])


@settings(max_examples=300, deadline=None)
@given(series(), st.sampled_from(["strict", "classic", "reach"]), EXTREME_SCALES, st.booleans(),
       st.sampled_from([0, 1.5]))
def test_the_model_keeps_the_same_rows_at_extreme_magnitudes(case, variant, scale, alternate, min_time):
    timestamps, values, qualities, deviation = case
    with np.errstate(over="ignore", under="ignore"):
        if alternate:  # neighbours of opposite signs: their differences overflow first
            values = np.where(np.arange(len(values)) % 3 == 0, -values, values)
        values = values * scale
        deviation = min(max(deviation * scale, 2.0**-900), 2.0**1020)
    kept = swinging_door(timestamps, values, qualities, deviation=deviation, min_time=min_time, variant=variant)
    assert kept.tolist() == model_swinging_door(timestamps, values, qualities, deviation=deviation,
                                                min_ms=1000 * min_time, variant=variant)


@settings(max_examples=400, deadline=None)
@given(series(), st.sampled_from([("strict", 1), ("classic", 2), ("reach", 1)]), MAX_TIMES)
def test_the_line_between_kept_rows_stays_within_the_bound(case, variant_and_factor, max_time):
    timestamps, values, qualities, deviation = case
    variant, factor = variant_and_factor
    kept = swinging_door(timestamps, values, qualities, deviation=deviation, max_time=max_time, variant=variant)
    assert kept[0] == 0 and kept[-1] == len(values) - 1
    assert (np.diff(kept) > 0).all()
    assert worst_excess(timestamps, values, kept, factor * deviation) <= 0


def test_the_bound_holds_at_a_deviation_of_a_few_hundred_units_in_the_last_place():
    # Values near 1e6 (one ulp 1.2e-10) and a deviation of 1e-7: the rounding
    # margin is 5% of the deviation.
    rng = np.random.default_rng(5)
    timestamps = np.arange(5000, dtype=np.int64) * 1000
    values = 1e6 + np.cumsum(rng.normal(0, 1e-7, 5000))
    kept = swinging_door(timestamps, values, deviation=1e-7)
    assert 2 < len(kept) < 5000
    assert worst_excess(timestamps, values, kept, 1e-7) <= 0


def test_classic_can_exceed_one_deviation_where_strict_does_not():
    rng = np.random.default_rng(3)
    timestamps = np.arange(20_000, dtype=np.int64) * 1000
    values = np.cumsum(rng.normal(0, 1, 20_000))
    classic = swinging_door(timestamps, values, deviation=1.0, variant="classic")
    strict = swinging_door(timestamps, values, deviation=1.0)
    assert worst_excess(timestamps, values, classic, 1.0) > 0
    assert worst_excess(timestamps, values, classic, 2.0) <= 0
    assert worst_excess(timestamps, values, strict, 1.0) <= 0


def test_datetime64_reads_as_the_same_milliseconds():
    rng = np.random.default_rng(1)
    timestamps = np.cumsum(rng.integers(1, 3000, 500)).astype(np.int64)
    values = np.cumsum(rng.normal(0, 1, 500))
    expected = swinging_door(timestamps, values, deviation=0.7).tolist()
    for unit in ["ms", "us", "ns"]:
        stamps = timestamps.astype("datetime64[ms]").astype(f"datetime64[{unit}]")
        assert swinging_door(stamps, values, deviation=0.7).tolist() == expected


@pytest.mark.parametrize("view", [
    lambda column: column[::-1],
    lambda column: column[::3],
    lambda column: np.lib.stride_tricks.as_strided(column, (40,), (0,)),
])
def test_columns_of_any_strides_are_read_where_they_lie(view):
    rng = np.random.default_rng(2)
    timestamps = np.cumsum(rng.integers(1, 3000, 300)).astype(np.int64)
    values = np.cumsum(rng.normal(0, 1, 300))
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), 300)
    columns = [view(column) for column in (timestamps, values, qualities)]
    copies = [np.ascontiguousarray(column) for column in columns]
    for column in columns:
        column.flags.writeable = False
    assert swinging_door(*columns, deviation=0.5).tolist() == swinging_door(*copies, deviation=0.5).tolist()


@pytest.mark.parametrize("arguments, options, error, message", [
    ((), {}, TypeError, "deviation"),
    ((), {"deviation": None}, TypeError, "needs a deviation"),
    ((), {"deviation": 0}, ValueError, "deviation must be"),
    ((), {"deviation": -1.0}, ValueError, "deviation must be"),
    ((), {"deviation": math.nan}, ValueError, "deviation must be"),
    ((), {"deviation": math.inf}, ValueError, "deviation must be"),
    ((), {"deviation": b"1"}, TypeError, "deviation must be an int or a float"),
    ((), {"deviation": "1"}, ValueError, "a deviation text must be a percentage of the span"),
    ((), {"deviation": "0%"}, ValueError, "a percentage deviation must be a finite number more than 0"),
    ((), {"deviation": "-1%"}, ValueError, "a percentage deviation must be a finite number more than 0"),
    ((), {"deviation": "nan%"}, ValueError, "a percentage deviation must be a finite number more than 0"),
    ((), {"deviation": "inf%"}, ValueError, "a percentage deviation must be a finite number more than 0"),
    ((), {"deviation": "half%"}, ValueError, "is not a percentage"),
    ((np.zeros(2, dtype=np.int64), np.array([-1e308, 1e308])), {"deviation": "1%"}, ValueError,
     "of the span of the values \\(inf\\)"),
    ((np.zeros(2, dtype=np.int64), np.array([0.0, 1e-300])), {"deviation": "1e-30%"}, ValueError,
     "is 0.0, not a finite number more than 0"),
    ((), {"deviation": 1, "variant": "exact"}, ValueError, "variant must be one of"),
    ((), {"deviation": 1, "min_time": -1}, ValueError, "min_time"),
    ((), {"deviation": 1, "max_time": math.nan}, ValueError, "max_time"),
    ((np.zeros(3, dtype=np.int64), np.zeros(2)), {"deviation": 1}, ValueError, "same length"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), np.zeros(2, dtype=np.int64)), {"deviation": 1}, ValueError,
     "same length"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3, dtype=np.complex128)), {"deviation": 1}, TypeError, "real numbers"),
    ((np.zeros(3, dtype=np.bool_), np.zeros(3)), {"deviation": 1}, TypeError, "timestamps"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), np.zeros(3)), {"deviation": 1}, TypeError, "qualities"),
    ((np.array(["2024-01-01", "NaT"], dtype="datetime64[s]"), np.zeros(2)), {"deviation": 1}, ValueError,
     "NaT at row 1"),
])
def test_bad_arguments_are_refused(arguments, options, error, message):
    if not arguments:
        arguments = (np.zeros(3, dtype=np.int64), np.zeros(3))
    with pytest.raises(error, match=message):
        swinging_door(*arguments, **options)


@pytest.fixture
def readings():
    """A random walk with NaN and infinite readings, which the span leaves out, and a quality change."""
    rng = np.random.default_rng(11)
    values = np.cumsum(rng.normal(0, 1, 600))
    values[[40, 41, 300]] = np.nan
    values[[120, 500]] = [np.inf, -np.inf]
    timestamps = np.cumsum(rng.integers(1, 3000, 600)).astype(np.int64)
    qualities = np.where(np.arange(600) < 450, 192, 0).astype(np.int64)
    return timestamps, values, qualities


@pytest.mark.parametrize("text, percent", [("0.5%", 0.5), (" 3 %", 3.0), ("150%", 150.0)])
@pytest.mark.parametrize("variant", ["strict", "classic"])
def test_a_percentage_deviation_is_that_share_of_the_finite_span(readings, text, percent, variant):
    timestamps, values, qualities = readings
    finite = values[np.isfinite(values)]
    deviation = percent / 100 * (finite.max() - finite.min())
    kept = swinging_door(timestamps, values, qualities, deviation=text, variant=variant, max_time=60)
    assert kept.tolist() == swinging_door(timestamps, values, qualities, deviation=deviation, variant=variant,
                                          max_time=60).tolist()
    assert 2 < len(kept) < len(values)


@pytest.mark.parametrize("values", [[4.0] * 6, [4.0, np.nan, 4.0, 4.0, np.inf, 4.0], [np.nan] * 6])
def test_a_percentage_of_a_span_of_0_keeps_what_any_deviation_keeps(values):
    timestamps = 1000 * np.arange(6, dtype=np.int64)
    values = np.asarray(values)
    expected = swinging_door(timestamps, values, deviation=1e-9).tolist()
    assert swinging_door(timestamps, values, deviation="2%").tolist() == expected
    assert expected == swinging_door(timestamps, values, deviation=1e9).tolist()


# ---- streaming ----

def push_in_chunks(door, timestamps, values, qualities, cuts):
    edges = [0, *cuts, len(values)]
    kept = []
    for begin, end in zip(edges[:-1], edges[1:]):
        part = None if qualities is None else qualities[begin:end]
        positions = door.push(timestamps[begin:end], values[begin:end], part)
        assert positions.dtype == np.int64
        kept.extend(positions.tolist())
    return kept


@settings(max_examples=300, deadline=None)
@given(series(), st.data(), st.sampled_from(["strict", "classic", "reach"]), st.sampled_from([0, 2]))
def test_streaming_keeps_what_one_call_keeps_for_any_chunks(case, data, variant, min_time):
    timestamps, values, qualities, deviation = case
    cuts = sorted(data.draw(st.lists(st.integers(0, len(values)), max_size=12)))
    options = {"deviation": deviation, "min_time": min_time, "max_time": 30, "variant": variant}
    door = SwingingDoor(**options)
    kept = push_in_chunks(door, timestamps, values, qualities, cuts) + door.finish().tolist()
    assert kept == swinging_door(timestamps, values, qualities, **options).tolist()
    assert door.rows == len(values)
    assert door.last[0] == timestamps[kept[-1]]


@pytest.mark.parametrize("cut", [0, 1, 37, 99, 100])
def test_a_pickled_door_resumes_mid_stream(cut):
    rng = np.random.default_rng(9)
    timestamps = np.cumsum(rng.integers(0, 3000, 100)).astype(np.int64)
    values = np.cumsum(rng.normal(0, 1, 100))
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), 100, p=[0.1, 0.9])
    door = SwingingDoor(0.8, max_time=20, variant="classic")
    first = door.push(timestamps[:cut], values[:cut], qualities[:cut]).tolist()
    restored = pickle.loads(pickle.dumps(door))
    assert repr(restored) == "SwingingDoor(deviation=0.8, min_time=0, max_time=20, variant='classic')"
    rest = restored.push(timestamps[cut:], values[cut:], qualities[cut:]).tolist() + restored.finish().tolist()
    expected = swinging_door(timestamps, values, qualities, deviation=0.8, max_time=20, variant="classic")
    assert first + rest == expected.tolist()


def test_one_door_pushed_from_threads_at_once_equals_its_pushes_in_turn():
    # Every push reads its columns, walks and carries the state on as one
    # step: replayed in the order the pushes read their columns, one at a
    # time, the same pushes keep the same positions of the whole series.
    rng = np.random.default_rng(13)
    rows = 20_000
    pieces = [(np.arange(rows, dtype=np.int64) * 1000, np.cumsum(rng.normal(0, 1, rows)),
               rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.01, 0.99])) for _ in range(4)]
    chunks = {(thread, round_): pieces[(thread + round_) % 4] for thread in range(8) for round_ in range(8)}
    shared, serial = SwingingDoor(0.8, max_time=30), SwingingDoor(0.8, max_time=30)
    got, order = push_from_threads(shared, chunks, threads=8, rounds=8)
    assert sorted(order) == sorted(chunks)
    assert got == pushed_in_turn(serial, chunks, order)
    assert shared.rows == serial.rows == 64 * rows
    assert shared.finish().tolist() == serial.finish().tolist()


def test_finish_keeps_the_held_reading_once_and_the_series_goes_on():
    door = SwingingDoor(0.5)
    assert door.finish().tolist() == []
    assert door.push(np.array([0, 1000, 2000]), np.array([0.0, 1.0, 2.0])).tolist() == [0]
    assert door.last == (0, 0.0, None)
    assert door.finish().tolist() == [2]
    assert door.finish().tolist() == []
    assert door.last == (2000, 2.0, None)
    # From the finished row on: 3 s later on the same line, the new row is held again.
    assert door.push(np.array([3000]), np.array([3.0])).tolist() == []
    assert door.finish().tolist() == [3]


def test_a_held_reading_of_an_earlier_chunk_is_kept_by_a_later_one():
    door = SwingingDoor(0.5)
    assert door.push(np.array([0, 1000, 2000]), np.array([0.0, 1.0, 2.0]), np.array([1, 1, 1])).tolist() == [0]
    # A quality change keeps the held row 2 and the changed row 3.
    assert door.push(np.array([3000]), np.array([3.0]), np.array([0])).tolist() == [2, 3]
    assert door.last == (3000, 3.0, 0)


def test_reset_and_a_failing_chunk():
    door = SwingingDoor(0.5)
    door.push(np.array([0, 1000]), np.array([0.0, 1.0]), np.array([1, 1]))
    with pytest.raises(ValueError, match="qualities so far"):
        door.push(np.array([2000]), np.array([2.0]))
    with pytest.raises(ValueError, match="NaT"):
        door.push(np.array(["2024-01-01", "NaT"], dtype="datetime64[s]"), np.zeros(2), np.ones(2, dtype=np.int64))
    assert door.rows == 2 and door.finish().tolist() == [1]
    door.reset()
    assert door.last is None and door.rows == 0
    assert door.push(np.array([2000]), np.array([2.0])).tolist() == [0]


def test_a_pickled_reach_door_resumes_with_its_trail():
    # Rows 3.. of [2, 2, 1, 0, 0] trail the last candidate, row 2, until row 4 fits again.
    timestamps = SECONDS[:5]
    values = np.array([2, 2, 1, 0, 0], dtype=np.float64)
    door = SwingingDoor(0.5, variant="reach")
    first = door.push(timestamps[:4], values[:4]).tolist()
    assert door.__getstate__()["state"][6] == ((3000, 0.0, 0, 3),)
    assert door.undecided == (2, 3) and door.pending == 3
    restored = pickle.loads(pickle.dumps(door))
    rest = restored.push(timestamps[4:], values[4:]).tolist() + restored.finish().tolist()
    assert first + rest == [0, 4]


def alternating(rows):
    """Readings at +-0.9 around 0 with a deviation of 1: the corridor from row 0 never empties, yet no row
    after row 1 lies within the slopes of the rows before it."""
    return np.arange(rows, dtype=np.int64) * 1000, np.where(np.arange(rows) % 2, 0.9, -0.9)


def test_the_reach_trail_is_bounded_and_the_bound_holds_past_it():
    timestamps, values = alternating(70_000)
    door = SwingingDoor(1.0, max_time=math.inf, variant="reach")
    kept = push_in_chunks(door, timestamps, values, None, [30_000, 65_538, 65_539])
    assert len(door.__getstate__()["state"][6]) <= 2**16
    kept += door.finish().tolist()
    assert kept == swinging_door(timestamps, values, deviation=1.0, max_time=math.inf, variant="reach").tolist()
    assert worst_excess(timestamps, values, np.array(kept), 1.0) <= 0


def test_a_door_refuses_a_percentage_deviation():
    with pytest.raises(ValueError, match="a SwingingDoor takes no percentage"):
        SwingingDoor("0.5%")


class ForgedPickle:
    """Pickles as a SwingingDoor with the given state, as a corrupt or foreign pickle would."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return (object.__new__, (SwingingDoor,), self.state)


def loaded_door(change):
    """A door loaded by pickle.loads from a good state with `change` over it."""
    state = SwingingDoor(1.0).__getstate__()
    state.update(change)
    return pickle.loads(pickle.dumps(ForgedPickle(state)))


INT64_END = 2**63
STATE = "SwingingDoor state: "
ANCHOR = (0, 0.0, 0, 0)


def carried(rows, anchor=None, held=None, passed=None, lower=-math.inf, upper=math.inf, trail=None):
    """A change of the walk's state: (rows, anchor, held, passed, lower, upper), and the trail when given."""
    state = (rows, anchor, held, passed, lower, upper)
    return {"state": state if trail is None else (*state, trail)}


@pytest.mark.parametrize("change, error, message", [
    ({"state": (0, None, None, None, -math.inf)}, TypeError, STATE + "state must be a tuple"),
    ({"state": [0, None, None, None, -math.inf, math.inf]}, TypeError, STATE + "state must be a tuple"),
    (carried(1.0), TypeError, STATE + "rows must be an int, not float"),
    (carried(1, held=ANCHOR), ValueError, STATE + "1 rows pushed but no anchor"),
    (carried(3), ValueError, STATE + "3 rows pushed but no anchor"),
    (carried(0, held=ANCHOR), ValueError, STATE + "a held .* without an anchor"),
    (carried(2, ANCHOR, (1, 0.0, 0, 1), (1, 0.0, 0, 1)), ValueError, STATE + "a held or passed .* or both"),
    (carried(1, (0, 0.0, 0, 5)), ValueError, STATE + "a reading beyond the 1 rows pushed"),
    (carried(0, ANCHOR), ValueError, STATE + "a reading beyond the 0 rows pushed"),
    (carried(1, (0, 0, 0, 0)), TypeError, STATE + "anchor value must be a float, not int"),
    (carried(-1), ValueError, STATE + "rows must be at least 0"),
    (carried(2**64, ANCHOR), ValueError, STATE + "rows 18446744073709551616 is beyond the int64 range"),
    (carried(1, (INT64_END, 0.0, 0, 0)), ValueError, STATE + "anchor timestamp 9223372036854775808 is beyond"),
    (carried(1, (0, 0.0, -INT64_END - 1, 0)), ValueError, STATE + "anchor quality .* is beyond the int64 range"),
    (carried(2, ANCHOR, (1000, 0.0, 0, INT64_END)), ValueError, STATE + "held position .* is beyond the int64"),
    (carried(2, ANCHOR, passed=(1000, 0.0, 0, -1)), ValueError, STATE + "passed position must be at least 0"),
    (carried(1, ANCHOR, lower=-1), TypeError, STATE + "lower slope must be a float, not int"),
    ({"with_qualities": "yes"}, TypeError, STATE + "with_qualities must be None, True or False"),
    ({"with_qualities": 1}, TypeError, STATE + "with_qualities must be None, True or False"),
    (carried(3, ANCHOR, trail=((2000, 0.0, 0, 2),)), ValueError, STATE + "a trail without a held reading"),
    (carried(3, ANCHOR, (1000, 0.0, 0, 1), trail=((2000, 0.0, 0, 3),)), ValueError,
     STATE + "a reading beyond the 3 rows pushed"),
    (carried(3, ANCHOR, (1000, 0.0, 0, 1), trail=(None,)), TypeError, STATE + "trail holds None"),
    (carried(3, ANCHOR, (1000, 0.0, 0, 1), trail=[]), TypeError, STATE + "trail must be a tuple"),
    (carried(3, ANCHOR, (1000, 0.0, 0, 1), trail=((2000, 0.0, 0, 2),)), ValueError,
     STATE + "a trail, which only the reach variant carries"),
    ({"deviation": 0}, ValueError, "deviation must be"),
    ({"deviation": 1e-300}, ValueError, r"below 2\*\*-900"),
    ({"variant": "loose"}, ValueError, "variant must be one of"),
])
def test_a_corrupt_pickled_state_is_refused_when_it_loads(change, error, message):
    with pytest.raises(error, match=message):
        loaded_door(change)


@pytest.mark.parametrize("state, error, message", [
    ("state", TypeError, "SwingingDoor state must be a mapping, not str"),
    ([("deviation", 1.0)], TypeError, "SwingingDoor state must be a mapping, not list"),
    ({"deviation": 1.0, "min_time": 0, "max_time": 3600, "state": (0, None, None, None, -math.inf, math.inf)},
     ValueError, r"SwingingDoor state lacks \['variant', 'with_qualities'\]"),
])
def test_a_pickled_state_that_is_not_a_door_state_is_refused(state, error, message):
    with pytest.raises(error, match=message):
        pickle.loads(pickle.dumps(ForgedPickle(state)))


def test_a_forged_good_state_loads_and_goes_on():
    door = loaded_door({**carried(2, ANCHOR, (1000, 0.5, 0, 1), None, -0.001, 0.001), "with_qualities": True})
    assert door.rows == 2 and door.pending == 1 and door.last == (0, 0.0, 0)
    assert door.finish().tolist() == [1]

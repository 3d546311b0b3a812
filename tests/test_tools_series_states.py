"""dead_band_tools._native.SeriesStates: many interleaved series fed in chunks
retain what each series retains alone, whatever the cuts and the order in
which the series first appear."""
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import _native, select
from dead_band_tools._columns import numeric_unit
from dead_band_tools._limits import checked_limits


def interleaved(rows, series, seed):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, series, rows).astype(np.int64)
    timestamps = np.cumsum(rng.integers(-200, 3000, rows)).astype(np.int64)
    values = np.round(np.cumsum(rng.normal(0, 0.3, rows)), 1)
    values[rng.random(rows) < 0.02] = np.nan
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.05, 0.95])
    return timestamps, values, qualities, codes


def limits_of(code):
    return {"dead_band": 0.1 * (code % 4), "min_time": code % 3, "max_time": 5 + code % 7}


def expected_positions(timestamps, values, qualities, codes):
    kept = []
    for code in np.unique(codes):
        rows = np.flatnonzero(codes == code)
        kept.extend(rows[select(timestamps[rows], values[rows], qualities[rows], **limits_of(code))].tolist())
    return sorted(kept)


def pushed(columns, cuts, series):
    timestamps, values, qualities, codes = columns
    states = _native.SeriesStates()
    for code in range(series):
        assert states.add(checked_limits(**limits_of(code))) == code
    out = np.empty(len(values), dtype=np.int64)
    kept = []
    edges = [0, *cuts, len(values)]
    for begin, end in zip(edges[:-1], edges[1:]):
        count = states.push(timestamps[begin:end], values[begin:end], qualities[begin:end], codes[begin:end], None,
                            out)
        kept.extend((out[:count] + begin).tolist())
    return kept


@settings(max_examples=150, deadline=None)
@given(st.integers(0, 400), st.integers(1, 40), st.integers(0, 2**32 - 1), st.data())
def test_chunks_of_interleaved_series_retain_what_each_series_retains(rows, series, seed, data):
    columns = interleaved(rows, series, seed)
    cuts = sorted(data.draw(st.lists(st.integers(0, rows), max_size=12)))
    assert pushed(columns, cuts, series) == expected_positions(*columns)


def test_datetime64_timestamps_are_read_in_their_unit():
    timestamps, values, qualities, codes = interleaved(500, 5, 3)
    nanoseconds = (timestamps * 1_000_000).astype("datetime64[ns]")
    states = _native.SeriesStates()
    for code in range(5):
        states.add(checked_limits(**limits_of(code)))
    out = np.empty(500, dtype=np.int64)
    count = states.push(nanoseconds.view(np.int64), values, qualities, codes, (1, 1_000_000, True), out)
    assert out[:count].tolist() == expected_positions(timestamps, values, qualities, codes)


# Columns of other number types than int64 and float64 are read as `select` reads them: fractional epoch
# seconds (converted to milliseconds exactly as the one-series walk converts them), float32 values and
# narrow qualities.
@pytest.mark.parametrize("unit, scale, stamp_type, value_type, quality_type", [
    ("s", 1e-3, np.float64, np.float64, np.int64),
    ("us", 1e3, np.float64, np.float32, np.int16),
    ("s", 1e-3, np.float32, np.float64, np.uint8),
    ("ms", 1, np.int32, np.float64, np.int64),
])
def test_columns_of_any_number_type_retain_what_select_retains(unit, scale, stamp_type, value_type, quality_type):
    timestamps, values, qualities, codes = interleaved(2_000, 7, 5)
    # Epoch milliseconds of November 2023 on (float32: of 1970) in `unit`: seconds with fractions that no
    # binary float holds exactly.
    stamps = (((1_700_000_000_000 if stamp_type == np.float64 else 0) + timestamps) * scale).astype(stamp_type)
    values = values.astype(value_type)
    qualities = (qualities // 2).astype(quality_type)
    native_unit = None if unit == "ms" else numeric_unit(unit)
    states = _native.SeriesStates()
    for code in range(7):
        states.add(checked_limits(**limits_of(code)))
    out = np.empty(len(values), dtype=np.int64)
    count = states.push(stamps, values, qualities, codes, native_unit, out)
    expected = sorted(row for code in range(7) for row in np.flatnonzero(codes == code)[
        select(stamps[codes == code], values[codes == code], qualities[codes == code], unit=unit,
               **limits_of(code))].tolist())
    assert out[:count].tolist() == expected


def test_unreadable_float_timestamps_stop_the_walk_naming_the_row():
    states = _native.SeriesStates()
    states.add(checked_limits(0.5, 0, 10))
    out = np.empty(3, dtype=np.int64)
    with pytest.raises(ValueError, match="timestamps hold NaN at row 1"):
        states.push(np.array([1.5, np.nan, 2.5]), np.zeros(3), np.zeros(3, np.int64), np.zeros(3, np.int64),
                    numeric_unit("s"), out)


def test_a_bad_row_stops_the_states_for_good():
    states = _native.SeriesStates()
    states.add(checked_limits(0.5, 0, 10))
    out = np.empty(3, dtype=np.int64)
    stamps = np.array([0, 1, 2], dtype=np.int64)
    with pytest.raises(IndexError, match="code 1 at row 2"):
        states.push(stamps, np.zeros(3), np.zeros(3, np.int64), np.array([0, 0, 1], np.int64), None, out)
    with pytest.raises(RuntimeError, match="earlier push stopped"):
        states.push(stamps, np.zeros(3), np.zeros(3, np.int64), np.zeros(3, np.int64), None, out)


@pytest.mark.parametrize("arguments, error, match", [
    ((np.zeros(2, np.int64), np.zeros(2), np.zeros(2, np.int64), np.zeros(3, np.int64), None, np.empty(3, np.int64)),
     ValueError, "same length"),
    ((np.zeros(2, np.int64), np.zeros(2), np.zeros(2, np.int64), np.zeros(2, np.int64), None, np.empty(1, np.int64)),
     ValueError, "room for 1 positions"),
    ((np.zeros(2, np.int64), np.zeros(2), np.zeros(2, np.int64), np.zeros(2, np.int64), None, np.empty(2)),
     ValueError, "dtype mismatch"),
    ((np.zeros(2, np.int64), np.zeros(2), np.zeros(2, np.int64), np.zeros(2, np.int64), None), TypeError,
     "exactly 6 arguments"),
])
def test_bad_push_arguments_raise_and_leave_the_states_usable(arguments, error, match):
    states = _native.SeriesStates()
    states.add(checked_limits(0.5, 0, 10))
    with pytest.raises(error, match=match):
        states.push(*arguments)
    out = np.empty(2, dtype=np.int64)
    assert states.push(np.array([0, 1], np.int64), np.array([0.0, 1.0]), np.zeros(2, np.int64),
                       np.zeros(2, np.int64), None, out) == 2


def test_limits_are_checked_when_a_series_is_added():
    states = _native.SeriesStates()
    with pytest.raises(TypeError, match="dead_band must be an exact int or float"):
        states.add(("0.5", 0, 1000))
    assert len(states) == 0
    assert [states.add(checked_limits(0.5, 0, 1)) for _ in range(40)] == list(range(40))
    assert len(states) == 40


def test_series_added_many_at_once_retain_what_series_added_one_by_one_retain():
    shared = {"dead_band": 0.2, "min_time": 1, "max_time": 9}
    columns = interleaved(3_000, 150, 8)
    states = _native.SeriesStates()
    # Across the arrays' growth: one, then many, none, then the rest.
    assert [states.add(checked_limits(**shared), count) for count in (1, 100, 0, 49)] == [0, 1, 101, 101]
    assert len(states) == 150
    out = np.empty(3_000, dtype=np.int64)
    count = states.push(*columns, None, out)
    timestamps, values, qualities, codes = columns
    expected = sorted(row for code in range(150) for row in np.flatnonzero(codes == code)[
        select(timestamps[codes == code], values[codes == code], qualities[codes == code], **shared)].tolist())
    assert out[:count].tolist() == expected


@pytest.mark.parametrize("count, error", [(-1, ValueError), ("2", TypeError), (2**62, MemoryError),
                                          (2**70, OverflowError)])
def test_a_bad_count_of_series_adds_none(count, error):
    states = _native.SeriesStates()
    states.add(checked_limits(0.5, 0, 10))
    with pytest.raises(error):
        states.add(checked_limits(0.5, 0, 10), count)
    assert len(states) == 1 and states.add(checked_limits(0.5, 0, 10)) == 1


# Series added between pushes, each add with its limits and count: while
# every series has the first one's limits the walk reads them once, and the
# states must follow each series' own limits once they differ.
@pytest.mark.parametrize("adds", [
    [[(0.2, 3)], [(0.2, 2)], [(0.2, 1)]],
    [[(0.2, 3)], [(1.5, 1)], [(0.2, 2)]],
    [[(1.5, 1), (0.2, 4)], [], [(0.0, 1)]],
    [[(0.2, 2)], [(-0.0, 1), (0.0, 1)], []],
])
def test_series_added_between_pushes_follow_their_own_limits(adds):
    rows_per_push = 1_000
    rng = np.random.default_rng(11)
    states = _native.SeriesStates()
    band_of: list[float] = []
    timestamps, values, qualities, codes, kept = [], [], [], [], []
    out = np.empty(rows_per_push, dtype=np.int64)
    for push, added in enumerate(adds):
        for band, count in added:
            states.add(checked_limits(band, 0, 50), count)
            band_of.extend([band] * count)
        stamps = push * 100_000 + np.cumsum(rng.integers(0, 40, rows_per_push)).astype(np.int64)
        chunk = (stamps, np.round(np.cumsum(rng.normal(0, 0.3, rows_per_push)), 1),
                 rng.choice(np.array([0, 192], dtype=np.int64), rows_per_push, p=[0.05, 0.95]),
                 rng.integers(0, len(band_of), rows_per_push).astype(np.int64))
        count = states.push(*chunk, None, out)
        kept.extend((out[:count] + push * rows_per_push).tolist())
        for whole, part in zip((timestamps, values, qualities, codes), chunk):
            whole.append(part)
    timestamps, values, qualities, codes = (np.concatenate(whole) for whole in (timestamps, values, qualities, codes))
    expected = sorted(row for code, band in enumerate(band_of) for row in np.flatnonzero(codes == code)[
        select(timestamps[codes == code], values[codes == code], qualities[codes == code], dead_band=band, min_time=0,
               max_time=50)].tolist())
    assert kept == expected

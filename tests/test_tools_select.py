"""dead_band_tools.select: the same rule as dead_band, on arrays, Series and buffers."""
import array
import decimal
import fractions
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dead_band_tools
from dead_band_tools import _columns
from support.tables import kept_indices

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
select = dead_band_tools.select


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(0, 3000, n)).astype(np.int64)
    values = np.round(np.cumsum(rng.normal(0, 0.4, n)), 1)
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), n, p=[0.1, 0.9])
    return timestamps, values, qualities


# ---- the rule: the same rows as compress_dataframe_cython ----

timestamps_st = st.one_of(st.integers(-5, 5).map(lambda k: k * 1000), st.integers(-10**7, 10**7),
                          st.sampled_from([INT64_MIN, INT64_MAX, 0, 2**53 + 1, 3_600_000, -3_600_001]))
# No NaN values: there the rules differ on purpose (tests/test_tools_nan_rule.py).
values_st = st.one_of(st.floats(width=64, allow_nan=False),
                      st.sampled_from([0.0, -0.0, 20.0, 20.000001, 20.0000011, 1e-50, 1e39]),
                      st.integers(-3, 3).map(float))
qualities_st = st.sampled_from([0, 192, -1, INT64_MIN, INT64_MAX])
# Limits that mean something: negative and NaN ones are refused here.
time_limit_st = st.one_of(st.integers(0, 4000), st.floats(min_value=0, allow_infinity=True),
                          st.sampled_from([0, 1, 0.5, 3600, 2**64, 9007199254740.992, (2**64 - 2) // 1000]))
dead_band_st = st.one_of(st.floats(min_value=0, allow_infinity=True), st.integers(0, 3),
                         st.sampled_from([1e-6, 1.0000001e-6, 0.5, 10**29, 10**31, 2**64]))


@st.composite
def rows_and_limits(draw):
    rows = draw(st.lists(st.tuples(timestamps_st, values_st, qualities_st), max_size=40))
    limits = {"dead_band": draw(dead_band_st), "min_time": draw(time_limit_st), "max_time": draw(time_limit_st)}
    return [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows], limits


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows_and_limits())
def test_select_keeps_the_rows_compress_dataframe_cython_keeps(case):
    timestamps, values, qualities, limits = case
    got = select(np.array(timestamps, dtype=np.int64), np.array(values, dtype=np.float64),
                 np.array(qualities, dtype=np.int64), **limits)
    assert got.dtype == np.int64
    assert got.tolist() == kept_indices(timestamps, values, qualities, **limits)


def test_longer_series_match_compress_dataframe_cython():
    timestamps, values, qualities = series(5000, seed=3)
    limits = {"dead_band": 0.35, "min_time": 2, "max_time": 60}
    assert select(timestamps, values, qualities, **limits).tolist() == \
        kept_indices(timestamps.tolist(), values.tolist(), qualities.tolist(), **limits)


# ---- the value test at the edge of the band ----

def differences_around(band):
    """Doubles around the edge of `band` as single precision sees it: the floats
    next to it, the doubles halfway between them, and the doubles next to those."""
    with np.errstate(over="ignore"):
        below = np.float32(band) if np.isfinite(np.float32(band)) else np.finfo(np.float32).max
        floats = [np.nextafter(below, np.float32(-np.inf)), below, np.nextafter(below, np.float32(np.inf))]
    edges = [float(f) for f in floats] + [(float(a) + float(b)) / 2 for a, b in zip(floats, floats[1:])]
    return sorted({max(d, 0.0) for e in edges for d in (np.nextafter(e, -np.inf), e, np.nextafter(e, np.inf))})


@pytest.mark.parametrize("band", [0.0, 5e-324, 2.0**-149, 1e-6, 1.0000001e-6, 0.1, 0.5, 1.0, 20.000001,
                                  3.4028234663852886e38, 1e300, np.inf])
def test_a_difference_moves_the_band_exactly_when_its_single_precision_magnitude_exceeds_it(band):
    differences = differences_around(band)
    with np.errstate(over="ignore"):
        expected = [float(abs(np.float32(d))) > band for d in differences]
    stamps = np.array([0, 1000], dtype=np.int64)
    for sign in (1.0, -1.0):
        got = [len(select(stamps, np.array([0.0, sign * d]), None, dead_band=band)) == 2 for d in differences]
        assert got == expected
    # The edge lies among the differences tried (an infinite band has none).
    assert (True in expected and False in expected) or band == np.inf


# ---- limits ----

@pytest.mark.parametrize("given, exact", [
    (np.int64(5), 5),
    (np.uint64(2**64 - 1), 2**64 - 1),
    (np.float64(0.25), 0.25),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.float16(1.5), 1.5),
    (True, 1),
    (np.bool_(False), 0),
])
def test_numpy_scalar_limits_count_as_the_int_or_float_of_their_value(given, exact):
    timestamps, values, qualities = series(3000, seed=1)
    for name in ("dead_band", "min_time", "max_time"):
        assert select(timestamps, values, qualities, **{name: given}).tolist() == \
            select(timestamps, values, qualities, **{name: exact}).tolist()


def test_numpy_int_limits_compare_exactly_not_as_numpy_would():
    # numpy would compare 2**53 + 1 with the float 2**53 after rounding it.
    got = select(np.array([0, 2**53 + 1], dtype=np.int64), np.zeros(2), np.zeros(2, dtype=np.int64),
                 max_time=np.float64(9007199254740.992))
    assert got.tolist() == [0, 1]


@pytest.mark.parametrize("limit, error", [
    (None, TypeError),
    (fractions.Fraction(1, 2), TypeError),
    (decimal.Decimal("0.5"), TypeError),
    (1j, TypeError),
    (np.array([1.0]), TypeError),
])
@pytest.mark.parametrize("name", ["dead_band", "min_time", "max_time"])
def test_limits_of_other_types_are_refused(name, limit, error):
    with pytest.raises(error, match=name):
        select(*series(3), **{name: limit})


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="long double is a plain double here")
def test_long_double_limit_without_exact_float_is_refused():
    with pytest.raises(ValueError, match="exact float"):
        select(*series(3), dead_band=np.longdouble(1) + np.finfo(np.longdouble).eps)


# ---- datetime64 timestamps ----

def truncated_ms(raw, unit):
    """Milliseconds of `raw` counts of `unit`, truncated toward zero, in exact integers."""
    name, count = np.datetime_data(np.dtype(f"datetime64[{unit}]"))
    per_count = {"W": fractions.Fraction(604_800_000), "D": fractions.Fraction(86_400_000),
                 "h": fractions.Fraction(3_600_000), "m": fractions.Fraction(60_000), "s": fractions.Fraction(1000),
                 "ms": fractions.Fraction(1), "us": fractions.Fraction(1, 10**3), "ns": fractions.Fraction(1, 10**6),
                 "ps": fractions.Fraction(1, 10**9), "fs": fractions.Fraction(1, 10**12),
                 "as": fractions.Fraction(1, 10**15)}[name] * count
    return int(raw * per_count)  # int() truncates toward zero


def last_retained_ms(stamps):
    """The millisecond timestamp of a one-row chunk, as the rule sees it."""
    compressor = dead_band_tools.Compressor()
    compressor.push(stamps, np.zeros(len(stamps)), np.zeros(len(stamps), dtype=np.int64))
    return compressor.last[0]


RAW_COUNTS = [0, 1, -1, 999, -999, 1001, -1001, 1_500_000, -1_500_000, 123_456_789_012, -123_456_789_012,
              INT64_MAX, -INT64_MAX, INT64_MAX // 10**6 * 10**6 - 1, -(INT64_MAX // 10**6 * 10**6) + 1]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns", "ps", "fs", "as", "m", "h", "D", "W", "10ms", "250us",
                                  "3ns", "7s"])
@pytest.mark.parametrize("raw", RAW_COUNTS)
def test_datetime64_counts_become_milliseconds_truncated_toward_zero(unit, raw):
    stamps = np.array([raw], dtype=f"datetime64[{unit}]")
    if abs(truncated_ms(raw, unit)) > INT64_MAX:
        with pytest.raises(ValueError, match="beyond the int64 millisecond range"):
            last_retained_ms(stamps)
    else:
        assert last_retained_ms(stamps) == truncated_ms(raw, unit)


@settings(max_examples=200, deadline=None)
@given(counts=st.lists(st.integers(-INT64_MAX, INT64_MAX) | st.integers(-3 * 10**6, 3 * 10**6), min_size=1,
                       max_size=60),
       unit=st.sampled_from(["us", "ns"]), nat=st.booleans())
def test_fine_counts_are_divided_toward_zero_at_every_int64(counts, unit, nat):
    # Microseconds and nanoseconds are divided by a multiply, not the
    # division operator: every count must give the operator's result.
    per_ms = {"us": 10**3, "ns": 10**6}[unit]
    counts = np.array(counts, dtype=np.int64)
    milliseconds = np.array([int(fractions.Fraction(int(c), per_ms)) for c in counts], dtype=np.int64)
    values = np.arange(len(counts), dtype=np.float64) % 3
    qualities = np.zeros(len(counts), dtype=np.int64)
    stamps = counts.view(f"datetime64[{unit}]") if nat else counts
    units = {} if nat else {"unit": unit}
    assert select(stamps, values, qualities, min_time=0.001, max_time=0.002, **units).tolist() \
        == select(milliseconds, values, qualities, min_time=0.001, max_time=0.002).tolist()


@pytest.mark.parametrize("stamp, expected_ms", [
    (np.datetime64("1969", "Y"), -365 * 86_400_000),
    (np.datetime64("1973", "Y"), (2 * 365 + 366) * 86_400_000),
    (np.datetime64("1969-12", "M"), -31 * 86_400_000),
    (np.datetime64("1972-03", "M"), (2 * 365 + 31 + 29) * 86_400_000),
])
def test_calendar_units_go_through_their_days(stamp, expected_ms):
    assert last_retained_ms(np.array([stamp])) == expected_ms


def test_truncation_toward_zero_decides_rows_around_the_epoch():
    # -0.5 ms and +0.5 ms both become 0 ms: the second row is a duplicate
    # timestamp and is not retained.  Flooring would make them 1 ms apart.
    stamps = np.array([-500, 500], dtype="datetime64[us]")
    assert select(stamps, np.zeros(2), np.array([0, 1])).tolist() == [0]
    assert select(np.array([-1, 0]), np.zeros(2), np.array([0, 1])).tolist() == [0, 1]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime64_select_equals_int64_milliseconds(unit):
    timestamps, values, qualities = series(2000, seed=5)
    timestamps = timestamps - 10**6  # reach before 1970
    in_unit = timestamps.astype("datetime64[ms]").astype(f"datetime64[{unit}]")
    expected = select(in_unit.astype("datetime64[ms]").astype(np.int64), values, qualities, max_time=30)
    assert select(in_unit, values, qualities, max_time=30).tolist() == expected.tolist()


def test_nat_is_refused_with_its_row():
    stamps = np.array(["2024-01-01", "NaT", "2024-01-02"], dtype="datetime64[ns]")
    with pytest.raises(ValueError, match="NaT at row 1"):
        select(stamps, np.zeros(3), np.zeros(3, dtype=np.int64))


def test_nat_in_a_pandas_series_is_refused():
    stamps = pd.Series(pd.to_datetime(["2024-01-01", None]))
    with pytest.raises(ValueError, match="NaT at row 1"):
        select(stamps, pd.Series([1.0, 2.0]), pd.Series([0, 0]))


def test_int64_min_is_a_time_in_int64_milliseconds():
    assert select(np.array([INT64_MIN, INT64_MAX]), np.zeros(2), np.zeros(2, dtype=np.int64),
                  max_time=(2**64 - 2) // 1000).tolist() == [0, 1]


def generic_datetime64():
    # numpy 2.5 deprecates the generic unit; a later numpy refuses to make one.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return np.array(["NaT"], dtype="datetime64")
        except (TypeError, ValueError):
            pytest.skip("this numpy makes no datetime64 without a unit")


def test_generic_datetime64_is_refused():
    stamps = generic_datetime64()
    with pytest.raises(TypeError, match="no time unit"):
        select(stamps, np.zeros(1), np.zeros(1, dtype=np.int64))


# ---- accepted inputs ----

@pytest.fixture
def sample():
    timestamps, values, qualities = series(3000, seed=7)
    return timestamps, values, qualities, select(timestamps, values, qualities, max_time=20).tolist()


def test_pandas_series_and_tz_aware_datetimes(sample):
    timestamps, values, qualities, expected = sample
    naive = pd.Series(timestamps.astype("datetime64[ms]").astype("datetime64[ns]"))
    aware = naive.dt.tz_localize("UTC").dt.tz_convert("America/New_York")
    for stamps in (pd.Series(timestamps), naive, aware, pd.DatetimeIndex(aware)):
        assert select(stamps, pd.Series(values), pd.Series(qualities), max_time=20).tolist() == expected


def test_polars_series(sample):
    pl = pytest.importorskip("polars")
    timestamps, values, qualities, expected = sample
    utc = pl.Series(timestamps).cast(pl.Datetime("ms")).dt.replace_time_zone("UTC")
    stamps = utc.dt.convert_time_zone("Asia/Tokyo")
    for column in (pl.Series(timestamps), stamps, stamps.cast(pl.Datetime("ns", "Asia/Tokyo"))):
        assert select(column, pl.Series(values), pl.Series(qualities), max_time=20).tolist() == expected


def test_pyarrow_arrays(sample):
    pa = pytest.importorskip("pyarrow")
    timestamps, values, qualities, expected = sample
    stamps = pa.array(timestamps, type=pa.timestamp("ms", tz="Europe/Paris"))
    assert select(stamps, pa.array(values), pa.array(qualities), max_time=20).tolist() == expected


def test_buffers_without_to_numpy(sample):
    timestamps, values, qualities, expected = sample
    given = (memoryview(timestamps), array.array("d", values.tolist()), memoryview(qualities.tobytes()).cast("q"))
    assert select(*given, max_time=20).tolist() == expected


@pytest.mark.parametrize("view", [
    lambda a: a[::3],
    lambda a: a[::-1],
    lambda a: a[::-2],
    lambda a: np.lib.stride_tricks.as_strided(a[:1], shape=(40,), strides=(0,)),
    lambda a: np.stack([a, a], axis=1)[:, 1],
])
def test_any_strides_read_in_place(view):
    timestamps, values, qualities = series(3000, seed=9)
    picked = [view(column) for column in (timestamps, values, qualities)]
    copies = [np.ascontiguousarray(column) for column in picked]
    assert select(*picked, max_time=20).tolist() == select(*copies, max_time=20).tolist()
    prepared, _ = _columns.columns(*picked)
    for original, ready in zip(picked, prepared[:3]):
        assert np.shares_memory(original, ready)


@pytest.mark.parametrize("strided", range(3), ids=["timestamps", "values", "qualities"])
def test_one_strided_column_among_packed_ones(strided):
    columns = [column[::2] for column in series(3000, seed=4)]
    packed = [np.ascontiguousarray(column) for column in columns]
    mixed = [columns[i] if i == strided else packed[i] for i in range(3)]
    assert select(*mixed, max_time=20).tolist() == select(*packed, max_time=20).tolist()


def test_read_only_arrays(sample):
    timestamps, values, qualities, expected = sample
    for column in (timestamps, values, qualities):
        column.flags.writeable = False
    assert select(timestamps, values, qualities, max_time=20).tolist() == expected


def test_datetime_and_tz_aware_columns_are_read_without_copies():
    aware = pd.Series(pd.date_range("1969-12-31", periods=100, freq="7s", tz="Europe/Berlin"))
    naive = aware.dt.tz_localize(None).to_numpy()
    for column, data in ((aware, aware.array.asi8), (naive, naive)):
        ready, unit = _columns.timestamp_column(column)
        assert unit is not None
        assert np.shares_memory(ready, data)


def test_the_result_wraps_the_native_buffer():
    got = select(*series(100))
    assert type(got.base).__name__ == "RowIndices"
    assert got.flags.writeable and got.flags.c_contiguous


# Results of 2**19 positions and more are laid in a block of their own
# (huge pages), then shrunk to what was kept: every position must survive.
@pytest.mark.parametrize("rows, every", [
    (2**19 - 1, 1), (2**19, 1), (2**19 + 1, 1), (3 * 2**20, 1), (3 * 2**20, 7), (2**20, 2**20 + 5),
])
def test_long_results_keep_every_position(rows, every):
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    constant = np.zeros(rows)
    got = select(timestamps, constant, np.zeros(rows, dtype=np.int64), max_time=every - 0.5)
    np.testing.assert_array_equal(got, np.arange(0, rows, every))


def test_empty_series():
    got = select(np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0, dtype=np.int64))
    assert got.dtype == np.int64 and got.tolist() == []


# ---- refused inputs ----

@pytest.mark.parametrize("columns, error, message", [
    ((np.zeros(3, dtype="U1"), np.zeros(3), np.zeros(3, dtype=np.int64)), TypeError, "timestamps must be integers"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3, dtype=object), np.zeros(3, dtype=np.int64)), TypeError,
     "values must be real numbers"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), np.zeros(3)), TypeError, "qualities must be integers"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), pd.Series([1, None, 2], dtype="Int64")), ValueError,
     "qualities hold NA at row 1"),
    ((np.zeros((3, 2), dtype=np.int64), np.zeros(3), np.zeros(3, dtype=np.int64)), ValueError,
     "timestamps must be one-dimensional"),
    ((np.zeros(3, dtype=np.int64), np.zeros((1, 3)), np.zeros(3, dtype=np.int64)), ValueError,
     "values must be one-dimensional"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), np.int64(3)), ValueError, "qualities must be one-dimensional"),
    ((np.zeros(3, dtype=np.int64), np.zeros(2), np.zeros(3, dtype=np.int64)), ValueError,
     r"same length \(got 3, 2 and 3\)"),
    ((np.zeros(3, dtype=np.int64), np.zeros(3), np.zeros(4, dtype=np.int64)), ValueError, "same length"),
    (([0, 1], np.zeros(2), np.zeros(2, dtype=np.int64)), TypeError, "not list"),
    ((np.zeros(2, dtype=np.int64), None, np.zeros(2, dtype=np.int64)), TypeError, "not NoneType"),
    ((np.zeros(2, dtype=np.int64), np.zeros(2), b"\0" * 16), ValueError, r"same length \(got 2, 2 and 16\)"),
])
def test_wrong_columns_are_refused(columns, error, message):
    with pytest.raises(error, match=message):
        select(*columns)


def test_times_beyond_the_millisecond_range_are_refused():
    stamps = np.array([0, INT64_MAX // 100], dtype="datetime64[s]")
    with pytest.raises(ValueError, match="row 1"):
        select(stamps, np.zeros(2), np.zeros(2, dtype=np.int64))


def test_select_takes_limits_by_keyword_only():
    with pytest.raises(TypeError):
        select(*series(3), 0.5)


@pytest.mark.parametrize("rows", [1_000, 600_000], ids=["small block", "huge-page block"])
@pytest.mark.parametrize("every", [1, 2, 4, 5, 1_000])
def test_the_retained_positions_whatever_share_of_the_rows_is_kept(rows, every):
    # Every `every`-th row moves the value by 10: those rows alone are kept.
    timestamps = np.arange(rows, dtype=np.int64)
    values = (np.arange(rows) // every * 10).astype(np.float64)
    kept = select(timestamps, values, dead_band=0.5, max_time=10 * rows)
    del timestamps, values
    noise = [np.full(rows, -1, dtype=np.int64) for _ in range(3)]
    assert kept.dtype == np.int64 and kept.flags.c_contiguous
    assert np.array_equal(kept, np.arange(0, rows, every)) and all((block == -1).all() for block in noise)

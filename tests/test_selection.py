"""Which rows the dead band keeps: the rule on exact millisecond data."""
import fractions
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dead_band
from support.failures import entries, failure
from support.rule_model import model_compress, same_points
from support.tables import Column, kept_indices, ms_table

compress = dead_band.compress_dataframe_cython
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
NAN, INF = math.nan, math.inf


def kept_rows(timestamps, values, qualities, **limits):
    return compress(ms_table(timestamps, values, qualities), **limits)


CONSTANT = (list(range(0, 7_200_001, 60_000)), [5.0] * 121, [192] * 121)

RULE_CASES = [
    # name, (timestamps, values, qualities), limits, kept row indices
    ("constant series keeps max-time rows", CONSTANT, {}, [0, 61]),
    ("quality change within the band", ([0, 1000], [5.0, 5.0], [192, 0]), {}, [0, 1]),
    ("quality change inside min time", ([0, 1000], [5.0, 5.0], [192, 0]), {"min_time": 1}, [0]),
    ("value jump inside min time", ([0, 1000, 2000, 3000, 4000, 5000, 6000], [0.0] + [10.0] * 6, [1] * 7),
     {"min_time": 5}, [0, 6]),
    ("duplicate timestamp never kept", ([0, 0, 0], [1.0, 9.0, 9.0], [1, 2, 3]), {}, [0]),
    ("backwards in time", ([10_000_000, 5_000_000], [1.0, 1.0], [0, 0]), {}, [0, 1]),
    ("backwards but inside max time", ([10_000_000, 9_000_000], [1.0, 1.0], [0, 0]), {}, [0]),
    ("NaN values", ([0, 1000, 2000, 3000], [1.0, NAN, NAN, 2.0], [0] * 4), {}, [0, 3]),
    ("NaN first row hides value changes", ([0, 1000, 2000, 3000], [NAN, 1.0, 2.0, 3.0], [0, 0, 1, 1]),
     {}, [0, 2, 3]),
    ("infinity is a change, inf to inf is not", ([0, 1000, 2000], [1.0, INF, INF], [0] * 3), {}, [0, 1]),
    ("single precision hides 20.000001", ([0, 1000], [20.0, 20.000001], [0, 0]), {}, [0]),
    ("single precision keeps 20.0000011", ([0, 1000], [20.0, 20.0000011], [0, 0]), {}, [0, 1]),
    ("single precision rounds up past the band", ([0, 1000], [0.0, 1.00000008e-6], [0, 0]),
     {"dead_band": 1.0000001e-6}, [0, 1]),
    ("underflow is no change", ([0, 1000], [0.0, 1e-50], [0, 0]), {"dead_band": 0}, [0]),
    ("overflow to infinity is a change", ([0, 1000], [0.0, 1e39], [0, 0]), {"dead_band": 0}, [0, 1]),
    ("negative dead band keeps every spaced row", ([0, 1000, 1000, 3000], [1.0] * 4, [0] * 4),
     {"dead_band": -1}, [0, 1, 3]),
    ("distance equal to the band is no change", ([0, 1000], [0.0, 0.5], [0, 0]), {"dead_band": 0.5}, [0]),
    ("int64 extremes differ by 2**64 - 1", ([INT64_MIN, INT64_MAX], [0.0, 0.0], [0, 0]),
     {"max_time": (2**64 - 2) // 1000}, [0, 1]),
    ("int distance against the float 2**53", ([0, 2**53 + 1], [0.0, 0.0], [0, 0]),
     {"max_time": 9007199254740.992}, [0, 1]),
    ("int limit beyond 64 bits never exceeded", ([INT64_MIN, INT64_MAX], [0.0, 0.0], [0, 0]),
     {"max_time": 2**64}, [0]),
    ("huge negative int limit always exceeded", ([0, 0], [0.0, 0.0], [0, 0]), {"min_time": -2**70,
                                                                              "dead_band": -1}, [0, 1]),
    ("int dead band beyond 64 bits", ([0, 1000], [0.0, 1e30], [0, 0]), {"dead_band": 10**29}, [0, 1]),
    ("int dead band above the value change", ([0, 1000], [0.0, 1e30], [0, 0]), {"dead_band": 10**31}, [0]),
    ("NaN min time keeps only row 0", CONSTANT, {"min_time": NAN}, [0]),
    ("NaN max time relies on value", ([0, 5_000_000, 6_000_000], [1.0, 1.0, 2.0], [0] * 3),
     {"max_time": NAN}, [0, 2]),
    ("float min time", ([0, 400, 600], [0.0, 1.0, 2.0], [0] * 3), {"min_time": 0.5}, [0, 2]),
    ("single row whatever the limits", ([7], [3.5], [9]), {"dead_band": None, "min_time": NAN}, [0]),
    ("None dead band not reached", ([0, 4_000_000], [1.0, 2.0], [0, 0]), {"dead_band": None}, [0, 1]),
    ("Fraction limits", ([0, 1001, 1002], [0.0, 0.0, 1.0], [0] * 3),
     {"max_time": fractions.Fraction(1), "dead_band": fractions.Fraction(1, 2)}, [0, 1, 2]),
    ("bool limits compare like ints", ([0, 1, 2], [0.0, 0.0, 2.0], [0] * 3),
     {"max_time": True, "dead_band": True, "min_time": False}, [0, 2]),
    ("numpy scalar limits", ([0, 1000, 3000], [0.0, 0.25, 1.0], [0] * 3),
     {"dead_band": np.float64(0.5), "min_time": np.int64(1)}, [0, 2]),
]


@pytest.mark.parametrize("name, columns, limits, expected", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_rule(name, columns, limits, expected):
    assert kept_indices(*columns, **limits) == expected
    assert same_points(kept_rows(*columns, **limits), model_compress(*columns, **limits))


def test_kept_points_are_exact_new_objects():
    kept = kept_rows([INT64_MIN, 0], [-0.0, 5e-324], [INT64_MAX, INT64_MIN], dead_band=0)
    assert kept == [[INT64_MIN, -0.0, INT64_MAX], [0, 5e-324, INT64_MIN]]
    assert math.copysign(1.0, kept[0][1]) == -1.0
    assert [[type(x) for x in point] for point in kept] == [[int, float, int]] * 2


@pytest.mark.parametrize("initial", [
    {},
    {"last_valid_value": "text", "last_valid_timestamp": None, "last_valid_quality": []},
    {"last_valid_value": 5.0, "last_valid_timestamp": 0, "last_valid_quality": 192},
])
def test_initial_state_has_no_influence(initial):
    assert kept_rows(*CONSTANT, **initial) == kept_rows(*CONSTANT)


class Ambiguous:
    """A limit whose comparison yields an object without a truth value."""

    def __rmul__(self, other):
        return self

    def __lt__(self, other):
        return np.array([True, False])


class Raising:
    def __rmul__(self, other):
        return self

    def __lt__(self, other):
        raise ArithmeticError("compare")


@pytest.mark.parametrize("columns, limits, kind, message, line", [
    (([0, 1000], [1.0, 2.0], [0, 0]), {"dead_band": None}, TypeError, None, 31),
    (([0, 1000], [1.0, 2.0], [0, 0]), {"dead_band": "x"}, TypeError, None, 31),
    (([0, 1000], [1.0, 2.0], [0, 0]), {"max_time": Ambiguous()}, ValueError, "ambiguous", 31),
    (([0, 1000], [1.0, 2.0], [0, 0]), {"dead_band": Raising()}, ArithmeticError, "compare", 31),
    (([0, 1000], [1.0, 2.0], [0, 0]), {"min_time": Ambiguous()}, ValueError, "ambiguous", 32),
    (([0, 1000, 2000], [1.0, 2.0, 3.0], [0, 0]), {}, IndexError, "Out of bounds on buffer access (axis 0)", 29),
    (([0, 1000], [1.0, 2.0, 3.0], [0, 0]), {}, IndexError, "Out of bounds on buffer access (axis 0)", 28),
    (([0, 1000], [1.0, 2.0], []), {}, IndexError, "Out of bounds on buffer access (axis 0)", 22),
    (([], [1.0, 2.0], [0, 0]), {}, IndexError, "Out of bounds on buffer access (axis 0)", 22),
])
def test_loop_failures_report_their_line(columns, limits, kind, message, line):
    error = failure(ms_table(*columns), **limits)
    assert type(error) is kind
    if message is not None:
        assert message in str(error)
    assert entries(error)[-1][1] == line


def test_short_columns_are_never_read_for_an_empty_table():
    table = ms_table([], [], [])
    table["Quality"] = Column(None)
    assert compress(table) == []


class CountingLimit:
    """A limit that counts how often it is compared and answers like `value`."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __lt__(self, other):
        self.calls += 1
        return other > self.value

    def __rmul__(self, other):
        return CountingLimit(other * self.value)


def test_limits_are_compared_only_where_their_test_is_reached():
    # Row 1: time change (dead band not asked, min time asked, kept).
    # Row 2: no time change, value change, min time asked, too close.
    # Row 3: no change at all (dead band asked).
    # Row 4: quality change, min time asked, kept.
    timestamps = [0, 4_000_000, 4_000_500, 4_001_000, 4_002_000]
    values = [0.0, 0.0, 5.0, 0.0, 0.0]
    qualities = [0, 0, 0, 0, 1]
    table = ms_table(timestamps, values, qualities)
    scaled = {}

    class Scaled(CountingLimit):
        def __rmul__(self, other):
            scaled[self.name] = CountingLimit(other * self.value)
            return scaled[self.name]

    def limit(name, value):
        made = Scaled(value)
        made.name = name
        return made

    dead = CountingLimit(1.0)
    kept = compress(table, dead_band=dead, min_time=limit("min", 1), max_time=limit("max", 3600))
    assert [p[0] for p in kept] == [0, 4_000_000, 4_002_000]
    assert scaled["max"].calls == 4          # every row after row 0
    assert dead.calls == 3                   # rows whose time test is false
    assert scaled["min"].calls == 3          # rows that pass the change test


finite = st.floats(allow_nan=False, allow_infinity=False, width=64)
values_strategy = st.one_of(finite, st.just(NAN), st.just(INF), st.just(-INF), st.floats(-10, 10))
limit_strategy = st.one_of(
    st.integers(-5, 5_000),
    st.floats(-1, 5_000, allow_nan=False),
    st.just(NAN),
    st.integers(-2**70, 2**70),
    st.fractions(-10, 5_000),
    st.booleans(),
)


@st.composite
def series(draw):
    n = draw(st.integers(0, 40))
    start = draw(st.integers(INT64_MIN // 2, INT64_MAX // 2))
    steps = draw(st.lists(st.integers(-3_000_000, 5_000_000), min_size=n, max_size=n))
    timestamps, t = [], start
    for step in steps:
        timestamps.append(t)
        t += step
    if draw(st.booleans()) and n >= 2:
        timestamps[draw(st.integers(0, n - 1))] = draw(st.sampled_from([INT64_MIN, INT64_MAX]))
    base = draw(st.floats(-100, 100))
    values = [draw(st.one_of(values_strategy, st.sampled_from([base, base + 1e-6, base + 2e-6,
                                                                base - 1e-6]))) for _ in range(n)]
    qualities = draw(st.lists(st.sampled_from([192, 192, 192, 0, INT64_MIN, INT64_MAX]), min_size=n, max_size=n))
    return timestamps, values, qualities


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(series(), limit_strategy, limit_strategy, limit_strategy)
def test_module_agrees_with_the_model(columns, dead, min_time, max_time):
    limits = {"dead_band": dead, "min_time": min_time, "max_time": max_time}
    expected = model_compress(*columns, **limits)
    assert same_points(kept_rows(*columns, **limits), expected)


def test_tables_beyond_the_row_index_range_are_refused_before_reading():
    rows = 2**31
    # Zero strides: 2**31 rows without the memory.
    def many(dtype):
        return np.lib.stride_tricks.as_strided(np.zeros(1, dtype=dtype), shape=(rows,), strides=(0,))

    table = {"Timestamp": Column(many(np.int64)), "Value": Column(many(np.float64)),
             "Quality": Column(np.zeros(0, dtype=np.int64))}
    table["Timestamp"].apply = lambda func: Column(many(np.int64))
    # Reading row 0 would fail on the empty quality column: the refusal comes first.
    error = failure(table)
    assert type(error) is OverflowError and "2147483647" in str(error)
    assert entries(error)[-1][1] == 22

"""The "Timestamp" conversion of a pandas datetime Series without the
per-element apply: the same stored column and the same rows kept as the
apply gives, and the apply itself wherever the native route does not cover
the column.

The reference is the module's own apply route, forced with a Series
subclass (the native route takes exact Series only).  Where pandas' own
apply breaks on valid data while boxing the elements, the reference is the
value `timestamp()` is defined by, int(round(count / per_second, 6) * 1000),
computed in Python: pandas 2 crashes the process on a tz-aware column
before 1677 in a zone other than UTC and raises KeyError '+0630' for early
Asia/Kolkata dates; pandas 3 raises NotImplementedError for years outside
1..9999 in a zone with transitions; both raise OutOfBoundsDatetime for a
nanosecond column within a zone offset of its lower end.  Where some of
those values do not fit int64 and pandas 2 would crash, the reference is
the apply route on the same instants in UTC, which pandas boxes anywhere.
"""
import contextlib
import copy as copy_module
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dead_band
from support.failures import ROUTINE, entries, failure
from support.tables import ms_table

compress = dead_band.compress_dataframe_cython

PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
PANDAS_2 = int(pd.__version__.split(".")[0]) < 3
# The first instant pandas 2 can box in a zone other than UTC.
BOXABLE_SECONDS = -9223372036.854775807
VALUES_KEPT = {"dead_band": 0.5}


class Boxed(pd.Series):
    """A Series the native route does not take: the routine applies."""


def boxed(column, tz=None):
    """`column` as a Boxed, with its attrs and flags; its instants in `tz` if given."""
    copy = Boxed(column if tz is None else column.dt.tz_convert(tz))
    copy.attrs = copy_module.deepcopy(column.attrs)
    copy.flags.allows_duplicate_labels = column.flags.allows_duplicate_labels
    return copy


def column_of(counts, unit, tz=None):
    column = pd.Series(np.array(counts, dtype=np.int64).view(f"M8[{unit}]"), name="Timestamp")
    if tz is not None:
        column = column.dt.tz_localize("UTC").dt.tz_convert(tz)
    return column


def table_for(column):
    n = len(column)
    return {
        "Timestamp": column,
        "Value": pd.Series(np.arange(n, dtype=np.float64)),
        "Quality": pd.Series(np.full(n, 192, dtype=np.int64)),
    }


def kept_for_millis(millis):
    n = len(millis)
    return compress(ms_table(millis, np.arange(n, dtype=np.float64), np.full(n, 192)), **VALUES_KEPT)


def through_routine(column):
    """The stored "Timestamp" column and the rows kept for `column`."""
    table = table_for(column)
    kept = compress(table, **VALUES_KEPT)
    return table["Timestamp"], kept


def outcome(column):
    """What a call gives for `column`, failed or not: the stored column's
    dtype and values, and the rows kept or the error with its entries."""
    table = table_for(column)
    try:
        result = compress(table, **VALUES_KEPT)
    except Exception as error:
        result = (type(error), str(error), entries(error))
    stored = table["Timestamp"]
    # An unconverted column by its counts: boxing it may be what fails.
    values = stored.array.asi8.tolist() if stored.dtype.kind == "M" else stored.tolist()
    return stored.dtype, values, result


# How a call shows that it applied: pandas' Series.apply ran.
SERIES_APPLY = ("series.py", "apply")


@contextlib.contextmanager
def pandas_calls():
    """(file name, function name) of the pandas functions called inside the block."""
    names = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and "pandas" in code.co_filename:
            names.append((os.path.basename(code.co_filename), code.co_name))

    sys.setprofile(profile)
    try:
        yield names
    finally:
        sys.setprofile(None)


def defined_millis(column):
    per_second = PER_SECOND[column.dt.unit]
    return [int(round(count / per_second, 6) * 1000) for count in column.array.asi8.tolist()]


def fits(millis):
    return all(INT64_MIN <= m <= INT64_MAX for m in millis)


def boxing_crashes(column):
    """Whether pandas' own boxing of this column crashes the process."""
    if not PANDAS_2 or getattr(column.dtype, "tz", None) is None or str(column.dtype.tz) == "UTC":
        return False
    return (column.array.asi8 / PER_SECOND[column.dt.unit]).min() < BOXABLE_SECONDS


def boxing_failed(applied):
    """Whether the apply route failed inside pandas, before any converter call."""
    result = applied[2]
    raised_by_boxing = (KeyError, NotImplementedError, pd.errors.OutOfBoundsDatetime)
    return isinstance(result, tuple) and result[0] in raised_by_boxing and result[2] == [(ROUTINE, 17)]


def expected_outcome(column):
    """What the apply route gives, or the defined values where it breaks."""
    if not boxing_crashes(column):
        applied = outcome(boxed(column))
        if not (boxing_failed(applied) and fits(defined_millis(column))):
            return applied
    millis = defined_millis(column)
    if not fits(millis):
        return outcome(boxed(column, "UTC"))
    return np.dtype(np.int64), millis, kept_for_millis(millis)


def assert_same_column(got, expected, column):
    assert type(got) is type(expected) is pd.Series
    assert got.dtype == expected.dtype
    assert got.tolist() == expected.tolist()
    assert got.index is column.index and expected.index.equals(column.index)
    assert got.name == expected.name
    assert got.attrs == expected.attrs
    assert got.flags.allows_duplicate_labels == expected.flags.allows_duplicate_labels


def assert_matches_apply(column):
    """The native route gives the very Series the apply route gives."""
    with pandas_calls() as calls:
        got, kept = through_routine(column)
    assert SERIES_APPLY not in calls
    expected, expected_kept = through_routine(boxed(column))
    assert_same_column(got, expected, column)
    assert kept == expected_kept


OFF_BY_ONE_ELSEWHERE = {
    "ns": [9065414415857998561, 8941139604274998729, -119256890999500, -419652554999500],
    "us": [9022582573908651398, 6509526311160154678],
    "ms": [6833895974584866323, 9215685085358340649],
}


def edge_counts(unit):
    """Counts where the conversion is easy to get wrong, for one unit."""
    p = PER_SECOND[unit]
    counts = [
        0, 1, -1, p - 1, -(p - 1), p, -p, p + 1, -(p + 1),   # the epoch's neighbours
        -86400 * 365 * p - 1, -2208988800 * p - 1,           # before 1970, before 1900
        2**53 - 1, 2**53, 2**53 + 1, -(2**53 + 1),           # the plain division's exact range
        2**19 * p - 1, 2**19 * p, -(2**19 * p), 2**33 * p - 1, 2**33 * p, -(2**33 * p) - 1,
        1704067200 * p + p // 2, 1704067200 * p + p - 1,      # 2024, within a second
    ]
    if p >= 1000:
        # 1.005 s and -0.0015 s: the product with 1000 lands just below an integer.
        counts += [1005 * p // 1000, -(15 * p // 10000), 1704067200005 * (p // 1000)]
    if p == 10**9:
        # count / P = odd / 128: the only exact ties of the six-decimal rounding.
        counts += [7812500, -7812500, 23437500, 1704067200 * p + 7812500, 1704067200 * p + 7812500 * 3]
    # Past 2242 and within six days of the epoch: counts whose milliseconds
    # a plain double division, or a rounding of the double product, gets one off.
    counts += OFF_BY_ONE_ELSEWHERE.get(unit, [])
    counts += [-c for c in OFF_BY_ONE_ELSEWHERE.get(unit, [])]
    return [c for c in counts if INT64_MIN < c <= INT64_MAX]


ZONES = [None, "UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"]


@pytest.mark.parametrize("tz", ZONES)
@pytest.mark.parametrize("unit", list(PER_SECOND))
def test_edge_counts_convert_as_apply_does(unit, tz):
    counts = edge_counts(unit)
    column = column_of(counts, unit, tz)
    with pandas_calls() as calls:
        got = outcome(column)
    assert SERIES_APPLY not in calls
    assert got[1] == defined_millis(column)
    assert got == expected_outcome(column)


@pytest.mark.parametrize("count", [INT64_MAX, INT64_MIN + 1, -(2**63 // 1000), 2**63 // 1000, 2**62])
@pytest.mark.parametrize("unit", list(PER_SECOND))
def test_largest_and_smallest_counts_give_what_apply_gives(unit, count):
    # Each with 0 only, so that it decides the result's dtype: the apply
    # gives int64 where every result fits, uint64 or object otherwise, and
    # the routine then refuses the stored column at line 18.
    column = column_of([count, 0], unit)
    with pandas_calls() as calls:
        got = outcome(column)
    assert got == outcome(boxed(column))
    in_range = fits(defined_millis(column))
    assert (SERIES_APPLY not in calls) == in_range
    if not in_range:
        assert got[2][2] == [(ROUTINE, 18)]


counts_in_unit = st.sampled_from(list(PER_SECOND)).flatmap(
    lambda unit: st.tuples(
        st.just(unit),
        st.lists(
            st.one_of(
                st.integers(INT64_MIN + 1, INT64_MAX),
                st.integers(-2208988800 * PER_SECOND[unit], min(9223372036 * PER_SECOND[unit], INT64_MAX)),
                st.integers(-10 * PER_SECOND[unit], 10 * PER_SECOND[unit]),
            ),
            min_size=1, max_size=20,
        ),
    )
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(counts_in_unit, st.sampled_from(ZONES))
def test_any_counts_convert_as_apply_does(unit_and_counts, tz):
    unit, counts = unit_and_counts
    column = column_of(counts, unit, tz)
    assert outcome(column) == expected_outcome(column)


def shaped(column):
    column = column.copy()
    column.index = pd.Index([f"r{k}" for k in range(len(column))], name="reading")
    column.name = "stamp"
    column.attrs["source"] = {"plant": [1, 2]}
    return column.set_flags(allows_duplicate_labels=False)


@pytest.mark.parametrize("make", [
    lambda c: c,
    shaped,
    lambda c: c[::-1],
    lambda c: c[::3],
    lambda c: pd.DataFrame({"Timestamp": c, "other": 1.0})["Timestamp"],
], ids=["plain", "index-name-attrs-flags", "reversed", "strided", "frame-column"])
@pytest.mark.parametrize("tz", [None, "Europe/Berlin"])
def test_stored_column_keeps_index_name_attrs_and_flags(make, tz):
    rng = np.random.default_rng(5)
    counts = 1704067200 * 10**9 + np.cumsum(rng.integers(0, 3 * 10**9, 40))
    assert_matches_apply(make(column_of(counts, "ns", tz)))


def test_dataframe_is_converted_in_place_as_apply_converts_it():
    counts = 1704067200 * 10**6 + np.arange(0, 50 * 10**6, 700_001)
    column = column_of(counts, "us", "America/New_York")
    df = pd.DataFrame(table_for(column))
    kept = compress(df, **VALUES_KEPT)
    expected, expected_kept = through_routine(boxed(column))
    assert kept == expected_kept
    assert df["Timestamp"].dtype == np.int64 and df["Timestamp"].tolist() == expected.tolist()


# Seconds whose milliseconds do not fit int64, far before 1677 and beyond 2262.
FAR_PAST, FAR_FUTURE = -(2**62), 2**62


@pytest.mark.parametrize("counts, tz", [
    ([FAR_PAST, 0], "Europe/Berlin"),
    ([0, 1704067200, FAR_PAST + 1, 5], "America/New_York"),
    ([INT64_MIN + 1, -(10**10)], "Australia/Lord_Howe"),
    ([FAR_PAST, FAR_FUTURE], "UTC"),
    ([FAR_PAST, 0], "Asia/Kolkata"),
], ids=["berlin", "new-york-amid", "lord-howe-lowest", "utc-both-ends", "kolkata"])
def test_results_beyond_int64_before_1677_fail_as_the_apply_does_in_utc(counts, tz):
    # pandas 2's apply crashes the process on such a column in a zone other
    # than UTC; in UTC, and on pandas 3 in these zones, it stores the object
    # column of the defined values, which the routine refuses at line 18.
    column = shaped(column_of(counts, "s", tz))
    table, reference = table_for(column), table_for(boxed(column, "UTC"))
    with pandas_calls() as calls:
        error = failure(table)
    assert not (PANDAS_2 and SERIES_APPLY in calls)
    expected = failure(reference)
    assert (type(error), str(error), entries(error)) == (type(expected), str(expected), entries(expected))
    assert entries(error) == [(ROUTINE, 18)]
    assert_same_column(table["Timestamp"], reference["Timestamp"], column)
    assert table["Timestamp"].dtype == object and table["Timestamp"].tolist() == defined_millis(column)


def test_empty_column_takes_the_apply():
    column = column_of([], "ns")
    with pandas_calls() as calls:
        got = outcome(column)
    assert SERIES_APPLY in calls
    assert got == outcome(boxed(column)) and got[2] == []


def error_of(column):
    table = table_for(column)
    error = failure(table)
    return type(error), str(error), entries(error), table["Timestamp"] is column


@pytest.mark.parametrize("make", [
    lambda: column_of([0, INT64_MIN, 5], "ns"),
    lambda: column_of([0, INT64_MIN], "ms", "Europe/Berlin"),
], ids=["naive", "tz-aware"])
def test_not_a_time_fails_exactly_as_the_apply_does(make):
    with pandas_calls() as calls:
        fast = error_of(make())
    assert SERIES_APPLY in calls
    assert fast == error_of(boxed(make()))
    assert fast[2][0] == (ROUTINE, 17)
    assert fast[2][-1] == ("dead_band.compress_dataframe_cython.lambda", 17)
    assert fast[3]  # the table keeps its column


# Long columns are converted in slices side by side, a slice for each 2^18
# rows (at most four): these lengths give four slices and two.
FOUR_SLICES = 2**20 + 3
TWO_SLICES = 2**19


def test_a_long_column_converts_in_slices_as_defined():
    counts = np.random.default_rng(11).integers(-(2**62), 2**62, FOUR_SLICES)
    column = column_of(counts, "ns")
    with pandas_calls() as calls:
        got, kept = through_routine(column)
    assert SERIES_APPLY not in calls
    millis = defined_millis(column)
    assert got.dtype == np.int64 and got.tolist() == millis
    assert kept == kept_for_millis(millis)


@pytest.mark.parametrize("row", [5, TWO_SLICES // 2 + 1], ids=["first slice", "second slice"])
def test_not_a_time_in_any_slice_fails_as_the_apply_does(row):
    counts = 1704067200 * 10**9 + np.arange(TWO_SLICES, dtype=np.int64) * 10**9
    counts[row] = INT64_MIN
    with pandas_calls() as calls:
        fast = error_of(column_of(counts, "ns"))
    assert SERIES_APPLY in calls
    assert fast[2][-1] == ("dead_band.compress_dataframe_cython.lambda", 17)
    assert fast[3]


@pytest.mark.parametrize("make", [
    boxed,
    lambda c: c.astype(object),
    lambda c: c.dt.to_period("s"),
], ids=["subclass", "object", "period"])
def test_other_columns_take_the_apply(make):
    column = make(column_of(1704067200 * 10**9 + np.arange(5) * 10**9, "ns"))
    with pandas_calls() as calls:
        outcome(column)
    assert SERIES_APPLY in calls


def test_replaced_series_apply_is_called(monkeypatch):
    original = pd.Series.apply
    seen = []

    def apply(self, func, *args, **kwargs):
        seen.append(func)
        return original(self, func, *args, **kwargs)

    column = column_of([10**9, 2 * 10**9], "ns")
    expected, expected_kept = through_routine(boxed(column))
    monkeypatch.setattr(pd.Series, "apply", apply)
    got, kept = through_routine(column)
    assert len(seen) == 1 and got.tolist() == expected.tolist() and kept == expected_kept


def test_replaced_timestamp_method_is_called(monkeypatch):
    monkeypatch.setattr(pd.Timestamp, "timestamp", lambda self: 1.5)
    got, kept = through_routine(column_of([10**9, 2 * 10**9], "ns"))
    assert got.tolist() == [1500, 1500] and kept == [[1500, 0.0, 192]]


@pytest.mark.parametrize("column, kind", [
    (pd.DatetimeIndex(["2024-01-01"]), AttributeError),
    (np.array(["2024-01-01"], dtype="M8[ns]"), AttributeError),
])
def test_columns_that_are_not_series_fail_as_before(column, kind):
    table = {"Timestamp": column, "Value": pd.Series([1.0]), "Quality": pd.Series([1])}
    error = failure(table)
    assert type(error) is kind and entries(error) == [(ROUTINE, 17)]
    assert table["Timestamp"] is column


class RecordingTable(dict):
    """A dict table that records its item accesses and can act on the store."""

    def __init__(self, *args, on_store=None):
        super().__init__(*args)
        self.events = []
        self.on_store = on_store

    def __getitem__(self, key):
        self.events.append(("get", key))
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.events.append(("set", key, type(value).__name__, str(value.dtype)))
        super().__setitem__(key, value)
        if self.on_store is not None:
            self.on_store(self)


def test_native_route_keeps_the_routine_order():
    table = RecordingTable(table_for(column_of([0, 5 * 10**9, 10 * 10**9], "ns")))
    with pandas_calls() as calls:
        compress(table, **VALUES_KEPT)
    assert SERIES_APPLY not in calls
    assert table.events == [
        ("get", "Value"), ("get", "Quality"), ("get", "Timestamp"),
        ("set", "Timestamp", "Series", "int64"), ("get", "Timestamp"),
    ]


def test_views_before_the_store_and_the_timestamp_view_after_it():
    def replace_the_others(table):
        dict.__setitem__(table, "Value", pd.Series([9.0, 9.0, 9.0]))
        dict.__setitem__(table, "Quality", pd.Series([9, 9, 9]))
        dict.__setitem__(table, "Timestamp", dict.__getitem__(table, "Timestamp") + 7)

    table = RecordingTable(table_for(column_of([0, 5, 10], "s")), on_store=replace_the_others)
    with pandas_calls() as calls:
        kept = compress(table, **VALUES_KEPT)
    assert SERIES_APPLY not in calls
    assert kept == [[7, 0.0, 192], [5007, 1.0, 192], [10007, 2.0, 192]]


ROUTE_OF_A_CALL = """
import os, sys
import pandas as pd
pd.__version__ = sys.argv[1]
import dead_band
applied = []
def profile(frame, event, arg):
    code = frame.f_code
    if event == "call" and (os.path.basename(code.co_filename), code.co_name) == ("series.py", "apply"):
        applied.append(code)
table = {"Timestamp": pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])),
         "Value": pd.Series([1.0, 2.0]), "Quality": pd.Series([1, 1])}
sys.setprofile(profile)
kept = dead_band.compress_dataframe_cython(table)
sys.setprofile(None)
print("applied" if applied else "native", kept)
"""


@pytest.mark.parametrize("version, route", [
    (pd.__version__, "native"), ("2.2.0rc0", "native"), ("3.1.9", "native"),
    ("2.1.4", "applied"), ("3.2.0", "applied"), ("4.0.0.dev0+12.g1", "applied"), ("22.2", "applied"),
    ("unknown", "applied"), ("", "applied"),
])
def test_only_pandas_versions_whose_timestamp_is_known_convert_natively(version, route):
    done = subprocess.run([sys.executable, "-c", ROUTE_OF_A_CALL, version], capture_output=True, text=True, check=True)
    assert done.stdout.split()[0] == route
    assert done.stdout.strip().endswith("[[1704067200000, 1.0, 1], [1704153600000, 2.0, 1]]")

"""compress_dataframe_cython on real tables: columns, conversion, failures."""
import math
import traceback
import types
import warnings

import numpy as np
import pandas as pd
import pytest

import dead_band
from support.failures import CONVERTER, ROUTINE, entries, failure
from support.tables import Column, Element, ms_table

compress = dead_band.compress_dataframe_cython


def frame(timestamps, values, qualities, tz=None):
    return pd.DataFrame({
        "Timestamp": pd.to_datetime(timestamps, utc=True).tz_convert(tz) if tz else pd.to_datetime(timestamps),
        "Value": np.asarray(values, dtype=np.float64),
        "Quality": np.asarray(qualities, dtype=np.int64),
    })


SAMPLE = (["2024-01-01 00:00:00", "2024-01-01 00:00:01", "2024-01-01 00:00:02", "2024-01-01 02:00:00"],
          [1.0, 1.0, 3.5, 3.5], [192, 192, 192, 0])
SAMPLE_MS = [1704067200000, 1704067201000, 1704067202000, 1704074400000]


def test_dataframe_end_to_end_converts_timestamps_in_place():
    df = frame(*SAMPLE)
    kept = compress(df)
    assert kept == [[SAMPLE_MS[0], 1.0, 192], [SAMPLE_MS[2], 3.5, 192], [SAMPLE_MS[3], 3.5, 0]]
    assert df["Timestamp"].dtype == np.int64
    assert df["Timestamp"].tolist() == SAMPLE_MS


def test_timezone_aware_timestamps_give_epoch_milliseconds():
    df = frame(*SAMPLE, tz="Europe/Berlin")
    assert [p[0] for p in compress(df)] == [SAMPLE_MS[0], SAMPLE_MS[2], SAMPLE_MS[3]]


def test_dict_of_series_is_accepted_and_updated():
    df = frame(*SAMPLE)
    table = {name: df[name] for name in ("Timestamp", "Value", "Quality")}
    kept = compress(table, dead_band=5)
    assert kept == [[SAMPLE_MS[0], 1.0, 192], [SAMPLE_MS[3], 3.5, 0]]
    assert table["Timestamp"].tolist() == SAMPLE_MS


def test_default_limits():
    # 1e-6 dead band, no minimum spacing, one hour maximum spacing.
    minutes = pd.date_range("2024-01-01", periods=121, freq="min")
    df = pd.DataFrame({"Timestamp": minutes, "Value": 5.0, "Quality": 192})
    df.loc[10, "Value"] = 5.000002
    kept = compress(df)
    assert [p[0] - kept[0][0] for p in kept] == [0, 600_000, 660_000, 660_000 + 3_660_000]


@pytest.mark.parametrize("temporary", [False, True])
def test_no_warnings(temporary):
    df = frame(*SAMPLE)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # A temporary is referenced by nothing but the call's arguments.
        kept = compress(df.copy()) if temporary else compress(df)
    assert len(kept) == 3


def test_empty_table_gives_empty_list_after_conversion():
    df = frame([], [], [])
    assert compress(df) == []
    table = {name: df[name] for name in ("Timestamp", "Value", "Quality")}
    before = table["Timestamp"]
    assert compress(table) == []
    assert table["Timestamp"] is not before and table["Timestamp"].dtype.kind == "M"


def test_value_array_none_gives_empty_list_after_conversion():
    table = ms_table([5, 6], [], [])
    table["Value"] = Column(None)
    table["Quality"] = Column(None)
    assert compress(table) == []
    assert isinstance(table["Timestamp"], Column)


@pytest.mark.parametrize("drop, line", [("Value", 15), ("Quality", 16), ("Timestamp", 17)])
def test_missing_column_is_a_key_error_and_leaves_the_table(drop, line):
    df = frame(*SAMPLE)
    table = {name: df[name] for name in ("Timestamp", "Value", "Quality") if name != drop}
    before = dict(table)
    error = failure(table)
    assert type(error) is KeyError and error.args == (drop,)
    assert entries(error) == [(ROUTINE, line)]
    assert all(table[name] is before[name] for name in before)
    error = failure(df.drop(columns=drop))
    assert type(error) is KeyError and entries(error)[-1][1] == line


@pytest.mark.parametrize("table", [None, 5, object()])
def test_table_without_item_lookup(table):
    error = failure(table)
    assert type(error) is TypeError and entries(error) == [(ROUTINE, 15)]


@pytest.mark.parametrize("limits, line, message", [
    ({"min_time": None}, 12, "unsupported operand type(s) for *: 'int' and 'NoneType'"),
    ({"max_time": object()}, 13, "unsupported operand type(s) for *: 'int' and 'object'"),
])
def test_scaling_failures(limits, line, message):
    error = failure(frame(*SAMPLE), **limits)
    assert entries(error) == [(ROUTINE, line)]
    if message:
        assert str(error) == message


def test_time_limits_are_scaled_with_1000_on_the_left():
    class Seconds:
        def __rmul__(self, other):
            return ("scaled by", other)

        def __mul__(self, other):
            raise AssertionError("1000 must be the left operand")

    table = ms_table([0], [1.0], [1])
    assert compress(table, min_time=Seconds(), max_time=Seconds()) == [[0, 1.0, 1]]


class RecordingColumn(Column):
    """A "Timestamp" column that keeps the converter apply is given."""

    def __init__(self, array):
        super().__init__(array)
        self.converters = []

    def apply(self, func):
        self.converters.append(func)
        return Column(np.array([0], dtype=np.int64))


@pytest.fixture
def converter_from_call():
    column = RecordingColumn(None)
    table = ms_table([0], [1.0], [1])
    table["Timestamp"] = column
    compress(table)
    return column.converters[0]


@pytest.mark.parametrize("seconds, expected", [
    (1.005, 1004), (-0.0015, -1), (5, 5000), (1.5, 1500), (2**70, 2**70 * 1000), (-2.9999, -2999),
])
def test_converter_truncates_toward_zero(converter_from_call, seconds, expected):
    result = converter_from_call(Element(seconds))
    assert type(result) is int and result == expected


def test_converter_properties(converter_from_call):
    conv = converter_from_call
    assert conv.__name__ == "lambda"
    assert conv.__qualname__ == "compress_dataframe_cython.<locals>.<lambda>"
    assert conv.__module__ == "dead_band"
    assert conv.__doc__ is None
    assert conv.__globals__ is vars(dead_band)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "lambda() takes exactly one argument (0 given)"),
    ((1, 2), {}, "lambda() takes exactly one argument (2 given)"),
    ((1,), {"x": 1}, "lambda() takes no keyword arguments"),
    ((), {"x": 1}, "lambda() takes no keyword arguments"),
])
def test_converter_call_errors(converter_from_call, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        converter_from_call(*args, **kwargs)
    assert str(caught.value) == message
    # The same through the argument tuple form.
    with pytest.raises(TypeError) as caught:
        type(converter_from_call).__call__(converter_from_call, *args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("element, kind", [
    (None, AttributeError), (math.nan, AttributeError), (7, AttributeError),
    (Element("text"), ValueError), (Element(math.nan), ValueError), (Element(math.inf), OverflowError),
])
def test_converter_failure_has_three_levels_and_leaves_the_table(element, kind):
    df = pd.DataFrame({"Timestamp": pd.Series([element], dtype=object), "Value": [1.0], "Quality": [1]})
    error = failure(df)
    assert type(error) is kind
    frames = traceback.extract_tb(error.__traceback__)
    names = [(f.filename, f.name, f.lineno) for f in frames]
    assert names[-1] == ("dead_band", "dead_band.compress_dataframe_cython.lambda", 17) or \
        names[-2] == ("dead_band", "dead_band.compress_dataframe_cython.lambda", 17)
    outer = [n for n in names if n[0] == "dead_band"]
    assert outer[0] == ("dead_band", "dead_band.compress_dataframe_cython", 17)
    between = names[names.index(outer[0]) + 1:names.index(outer[-1])]
    assert any("pandas" in f.filename for f in frames if (f.filename, f.name, f.lineno) in between)
    assert df["Timestamp"].dtype == object and df["Timestamp"][0] is element


def test_second_call_on_a_converted_table_fails_in_the_converter():
    df = frame(*SAMPLE)
    compress(df)
    error = failure(df)
    assert type(error) is AttributeError
    assert entries(error)[0] == (ROUTINE, 17)
    assert entries(error)[-1] == (CONVERTER, 17)


def test_converted_column_of_wrong_type_is_refused_after_replacement():
    class FloatResult(Column):
        def apply(self, func):
            return Column(np.array([1.5, 2.5]))

    table = ms_table([0, 1], [1.0, 2.0], [0, 0])
    table["Timestamp"] = FloatResult(None)
    error = failure(table)
    assert type(error) is ValueError
    assert entries(error) == [(ROUTINE, 18)]
    assert table["Timestamp"].to_numpy().dtype == np.float64


def test_views_of_value_and_quality_are_taken_before_conversion():
    class Replacing(Column):
        """Its apply replaces the other columns of the table."""

        def __init__(self, table):
            super().__init__(None)
            self.table = table

        def apply(self, func):
            self.table["Value"] = Column(np.array([9.0, 9.0]))
            self.table["Quality"] = Column(np.array([9, 9]))
            return Column(np.array([0, 5_000_000], dtype=np.int64))

    table = ms_table([0, 0], [1.0, 1.0], [3, 3])
    table["Timestamp"] = Replacing(table)
    assert compress(table) == [[0, 1.0, 3], [5_000_000, 1.0, 3]]


def test_dict_subclass_uses_its_own_item_lookup():
    class Table(dict):
        def __getitem__(self, key):
            raise LookupError(key)

    error = failure(Table(ms_table([0], [1.0], [1])))
    assert type(error) is LookupError and entries(error) == [(ROUTINE, 15)]


def test_callee_that_is_not_callable_is_a_type_error():
    class NotCallable:
        to_numpy = 5

    error = failure({"Value": NotCallable(), "Quality": None, "Timestamp": None})
    assert type(error) is TypeError and "not callable" in str(error)
    assert entries(error) == [(ROUTINE, 15)]


class Holder:
    """A column whose to_numpy or apply is the callee under test."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


# Each way the routine calls an outside object: a builtin entered directly
# with no argument or one (also when it comes bound to an instance), and a
# call slot.  The interpreter's own call functions would name the callee in
# a message of their own; the routine's guard gives this one.
@pytest.mark.parametrize("make_table, line", [
    (lambda t: {"Value": Holder(to_numpy=t.null_without_error), "Quality": None, "Timestamp": None}, 15),
    (lambda t: {"Value": Holder(to_numpy=t.NullCall()), "Quality": None, "Timestamp": None}, 15),
    (lambda t: {"Value": Holder(to_numpy=types.MethodType(t.null_without_error_of_one, Holder())),
                "Quality": None, "Timestamp": None}, 15),
    (lambda t: {"Value": Column(np.array([1.0])), "Quality": Column(np.array([1])),
                "Timestamp": Holder(apply=t.null_without_error_of_one)}, 17),
], ids=["builtin without argument", "call slot", "bound builtin", "builtin with one argument"])
def test_callee_returning_null_without_error_is_a_system_error(testing, make_table, line):
    error = failure(make_table(testing))
    assert type(error) is SystemError and str(error) == "NULL result without error in PyObject_Call"
    assert entries(error) == [(ROUTINE, line)]

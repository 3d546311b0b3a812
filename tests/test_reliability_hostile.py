"""Hostile tables, columns, elements and limits, and many threads at once.

Whatever the objects do (raise from any hook, hand out odd arrays, return
odd times, re-enter the function, write into the columns while the loop
reads them), the call ends with the documented result or exception and
the process goes on.
"""
import array
import ctypes
import decimal
import fractions
import math
import random
import sys
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

import dead_band
from support import views
from support.failures import CONVERTER, ROUTINE, any_failure, entries, failure
from support.tables import ArrayColumn, Element, Limit, RaisingLimit, stable_table

compress = dead_band.compress_dataframe_cython


class Refusal(Exception):
    pass


class Interruption(BaseException):
    """Not an Exception: passed on all the same."""


# --- Item lookup -------------------------------------------------------------

class HostileTable(dict):
    """Raises `error` from the `nth` lookup of `key` (a dict subclass: no shortcut)."""

    def __init__(self, columns, key, nth, error):
        super().__init__(columns)
        self.key, self.nth, self.error, self.seen = key, nth, error, 0

    def __getitem__(self, key):
        if key == self.key:
            self.seen += 1
            if self.seen == self.nth:
                raise self.error
        return super().__getitem__(key)


@pytest.mark.parametrize("error_type", [Refusal, Interruption, MemoryError])
@pytest.mark.parametrize("key, nth, line", [("Value", 1, 15), ("Quality", 1, 16), ("Timestamp", 1, 17),
                                            ("Timestamp", 2, 18)])
def test_item_lookup_that_raises(key, nth, line, error_type):
    raised = error_type("lookup refused")
    table = HostileTable(stable_table([0, 1000], [1.0, 2.0], [0, 0]), key, nth, raised)
    error = any_failure(table)
    assert error is raised
    assert entries(error) == [(ROUTINE, line)]


def test_item_lookup_giving_none():
    table = stable_table([0], [1.0], [0])
    table["Quality"] = None
    error = failure(table)
    assert type(error) is AttributeError and "to_numpy" in str(error)
    assert entries(error) == [(ROUTINE, 16)]


# --- Odd arrays from to_numpy -----------------------------------------------

def refused(kind, message, line=15):
    return (kind, message, line)


def no_buffer(type_name):
    return refused(TypeError, f"a bytes-like object is required, not '{type_name}'")


def mismatch(got):
    return refused(ValueError, views.mismatch(views.D, got))


def dimensions(got):
    return refused(ValueError, views.wrong_dimensions(got))


ODD_ARRAYS = [
    # what the "Value" column's to_numpy gives, and the outcome
    ("None", None, []),
    ("int", 5, no_buffer("int")),
    ("text", "1.0", no_buffer("str")),
    ("list", [1.0, 2.0], no_buffer("list")),
    ("Series", pd.Series([1.0, 2.0]), no_buffer("Series")),
    ("generator", (x for x in [1.0]), no_buffer("generator")),
    ("bytes", b"\0" * 16, mismatch("'unsigned char'")),
    ("bytearray", bytearray(16), mismatch("'unsigned char'")),
    ("numpy scalar", np.float64(1.0), dimensions(0)),
    ("0-d array", np.array(1.0), dimensions(0)),
    ("2-d array", np.ones((2, 1)), dimensions(2)),
    ("float16", np.ones(2, np.float16), refused(ValueError, views.unknown("e"))),
    ("complex64", np.ones(2, np.complex64), mismatch("'complex float'")),
    ("objects", np.array([1.0, 2.0], object), mismatch("Python object")),
    ("big-endian", np.ones(2, ">f8"), refused(ValueError, views.BIG_ENDIAN)),
    ("two fields", np.ones(2, [("a", "<f8"), ("b", "<f8")]), refused(ValueError, views.after_match("'double'"))),
    ("datetimes", np.zeros(2, "M8[ms]"), refused(ValueError, "cannot include dtype 'M' in a buffer")),
    ("memoryview", memoryview(np.array([1.0, 2.0])), [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("bytes view", memoryview(np.array([1.0, 2.0])).cast("B"), mismatch("'unsigned char'")),
    ("array.array", array.array("d", [1.0, 2.0]), [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("ctypes array", (ctypes.c_double * 2)(1.0, 2.0), [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("one-field records", np.array([(1.0,), (2.0,)], [("a", "<f8")]), [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("every other element", np.array([1.0, -1.0, 2.0, -1.0])[::2], [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("reversed", np.array([2.0, 1.0])[::-1], [[0, 1.0, 0], [1000, 2.0, 0]]),
    ("longer than the other columns", np.array([1.0, 2.0, 3.0]),
     refused(IndexError, "Out of bounds on buffer access (axis 0)", 28)),
]


@pytest.mark.parametrize("name, array_, expected", ODD_ARRAYS, ids=[c[0] for c in ODD_ARRAYS])
def test_odd_value_arrays(name, array_, expected):
    table = stable_table([0, 1000], [1.0, 2.0], [0, 0])
    table["Value"] = ArrayColumn(array_)
    if isinstance(expected, list):
        assert compress(table) == expected
        return
    error = failure(table)
    kind, message, line = expected
    assert (type(error), str(error)) == (kind, message)
    assert entries(error) == [(ROUTINE, line)]


class SelfColumn:
    """to_numpy gives the column itself."""

    def to_numpy(self):
        return self


@pytest.mark.parametrize("key, line", [("Quality", 16), ("Timestamp", 18)])
@pytest.mark.parametrize("array_, kind", [(SelfColumn(), TypeError), (np.ones(2), ValueError),
                                          (np.ones(2, np.uint64), ValueError), (np.ones(2, np.int32), ValueError)])
def test_odd_integer_arrays(key, line, array_, kind):
    table = stable_table([0, 1000], [1.0, 2.0], [0, 0])
    if key == "Timestamp":
        table["Timestamp"].milliseconds = array_
    else:
        table[key] = array_ if isinstance(array_, SelfColumn) else ArrayColumn(array_)
    error = failure(table)
    assert type(error) is kind and entries(error) == [(ROUTINE, line)]


# --- Odd times from timestamp() ---------------------------------------------

class Product:
    """What `seconds * 1000` gives: `result`, or raised if an exception class."""

    def __init__(self, result):
        self.result = result

    def __mul__(self, other):
        if isinstance(self.result, type):
            raise self.result("no product")
        return self.result


class IntSubclass(int):
    pass


class NotAnInt:
    def __int__(self):
        return "12"


class NotCallable:
    timestamp = 5


def converted(seconds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return int(seconds * 1000)


TIMES = [
    # what timestamp() gives; the kept timestamp, or (exception, line of the routine's entry)
    ("int", 7, 7000),
    ("negative float", -1.5, -1500),
    ("bool", True, 1000),
    ("Decimal", decimal.Decimal("1.5"), 1500),
    ("Fraction", fractions.Fraction(3, 2), 1500),
    ("numpy float", np.float64(1.5), 1500),
    ("numpy int that wraps", np.int64(2**62), converted(np.int64(2**62))),
    ("largest int64 in seconds", (2**63 - 1) // 1000, (2**63 - 1) // 1000 * 1000),
    ("int subclass product", Product(IntSubclass(5)), 5),
    ("text", "x", (ValueError, 17)),
    ("empty text", "", (ValueError, 17)),
    ("NaN", math.nan, (ValueError, 17)),
    ("infinity", -math.inf, (OverflowError, 17)),
    ("huge int", 2**100, (ValueError, 18)),
    ("huge float", 1e300, (ValueError, 18)),
    ("just beyond int64", (2**63 - 1) // 1000 + 1, (ValueError, 18)),
    ("None", None, (TypeError, 17)),
    ("list", [1], (TypeError, 17)),
    ("product raises", Product(ArithmeticError), (ArithmeticError, 17)),
    ("product without int", Product(NotAnInt()), (TypeError, 17)),
    ("timestamp raises", Refusal, (Refusal, 17)),
    ("timestamp interrupts", Interruption, (Interruption, 17)),
]


def test_time_of_a_thousand_digits_fails_where_pandas_says():
    # "7" * 1000 is a text of 1000 digits, and int() of it an int far beyond
    # 64 bits; pandas 3 keeps it in an
    # object column, refused by the view, while pandas 2 fails converting
    # the apply result to floats, inside apply.
    element = Element("7")
    df = pd.DataFrame({"Timestamp": pd.Series([element], dtype=object), "Value": [1.5], "Quality": [3]})
    error = failure(df)
    if int(pd.__version__.split(".")[0]) >= 3:
        assert type(error) is ValueError and entries(error) == [(ROUTINE, 18)]
    else:
        assert type(error) is OverflowError and entries(error) == [(ROUTINE, 17)]


@pytest.mark.parametrize("name, seconds, expected", TIMES, ids=[c[0] for c in TIMES])
def test_odd_times(name, seconds, expected):
    element = Element(seconds)
    df = pd.DataFrame({"Timestamp": pd.Series([element], dtype=object), "Value": [1.5], "Quality": [3]})
    if isinstance(expected, int):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert compress(df) == [[expected, 1.5, 3]]
        return
    error = any_failure(df)
    kind, line = expected
    assert type(error) is kind
    ours = entries(error)
    assert ours[0] == (ROUTINE, line)
    if line == 17:
        assert ours[-1] == (CONVERTER, 17)
        assert df["Timestamp"][0] is element, "the table is unchanged"
    else:
        assert df["Timestamp"][0] != element, "the column was replaced before its view was refused"


def test_timestamp_that_is_not_callable():
    df = pd.DataFrame({"Timestamp": pd.Series([NotCallable()], dtype=object), "Value": [1.0], "Quality": [1]})
    error = failure(df)
    assert type(error) is TypeError and entries(error)[-1] == (CONVERTER, 17)


# --- Limits that misbehave ---------------------------------------------------

ROWS = ([0, 1000, 2000, 3000], [1.0, 2.0, 3.0, 4.0], [0, 0, 0, 0])


@pytest.mark.parametrize("error_type", [Refusal, Interruption, RecursionError])
@pytest.mark.parametrize("limit, after, line", [("max_time", 2, 31), ("dead_band", 1, 31), ("min_time", 0, 32)])
def test_limit_comparison_that_raises(limit, after, line, error_type):
    threshold = {"max_time": 3_600_000, "dead_band": 0.5, "min_time": 0}[limit]
    error = any_failure(stable_table(*ROWS), **{limit: RaisingLimit(threshold, after, error_type)})
    assert type(error) is error_type and str(error) == "limit comparison refused"
    assert entries(error) == [(ROUTINE, line)]


def test_reentry_on_other_tables():
    inner = []

    def nested(magnitude):
        inner.append(compress(stable_table([0, 5000], [7.0, 7.0], [1, 2]), min_time=1))

    assert compress(stable_table(*ROWS), dead_band=Limit(0.5, on_compare=nested)) == [
        [t, v, q] for t, v, q in zip(*ROWS)]
    assert inner == [[[0, 7.0, 1], [5000, 7.0, 2]]] * 3


def test_reentry_on_the_same_dataframe_fails_inside_the_comparison():
    df = pd.DataFrame({"Timestamp": pd.to_datetime(ROWS[0], unit="ms"), "Value": ROWS[1], "Quality": ROWS[2]})
    error = failure(df, dead_band=Limit(0.5, on_compare=lambda magnitude: compress(df)))
    # The nested call meets the converted column: its converter fails.
    assert type(error) is AttributeError
    assert entries(error) == [(ROUTINE, 31), (ROUTINE, 17), (CONVERTER, 17)]
    assert df["Timestamp"].tolist() == ROWS[0]


def test_reentry_without_end_is_a_recursion_error():
    depth = []

    def again(magnitude):
        depth.append(1)
        compress(stable_table([0, 1000], [1.0, 2.0], [0, 0]), dead_band=Limit(0.5, on_compare=again))

    error = failure(stable_table([0, 1000], [1.0, 2.0], [0, 0]), dead_band=Limit(0.5, on_compare=again))
    assert type(error) is RecursionError
    assert 10 < len(depth) < sys.getrecursionlimit()
    assert compress(stable_table([0, 1000], [1.0, 2.0], [0, 0])) == [[0, 1.0, 0], [1000, 2.0, 0]]


def test_comparison_writing_into_the_columns():
    """Later rows are read after the write: the loop sees the new contents."""
    table = stable_table([0, 1000, 2000, 3000], [1.0, 1.0, 1.0, 1.0], [0, 0, 0, 0])
    values, qualities = table["Value"].array, table["Quality"].array
    timestamps = table["Timestamp"].milliseconds

    def write(magnitude):
        values[2] = 5.0
        qualities[3] = 9
        timestamps[3] = 2500

    kept = compress(table, dead_band=Limit(0.5, on_compare=write))
    assert kept == [[0, 1.0, 0], [2000, 5.0, 0], [2500, 1.0, 9]]


@pytest.mark.parametrize("viewed, grow, kind", [
    (np.ones(4), lambda a: a.resize(100), ValueError),
    (array.array("d", [1.0] * 4), lambda a: a.extend([1.0] * 100), BufferError),
], ids=["numpy resize", "array.array extend"])
def test_comparison_that_reallocates_a_viewed_array_is_refused(viewed, grow, kind):
    """While viewed, the exporter keeps the memory where it is."""
    table = stable_table(*ROWS)
    table["Value"] = ArrayColumn(viewed)
    error = failure(table, dead_band=Limit(0.5, on_compare=lambda magnitude: grow(viewed)))
    assert type(error) is kind and entries(error) == [(ROUTINE, 31)]
    if isinstance(viewed, array.array):
        grow(viewed)  # released: now it can
        assert len(viewed) == 104


# --- Threads -----------------------------------------------------------------

class ReplayingTimestamps:
    """A "Timestamp" column that converts its datetime Series afresh on every
    apply, so that one shared table can be compressed again and again."""

    def __init__(self, series, converted=None):
        self.series = series
        self.converted = converted

    def apply(self, func):
        return ReplayingTimestamps(self.series, self.series.apply(func))

    def to_numpy(self):
        return self.converted.to_numpy()


def random_frame(seed, rows=60):
    rng = random.Random(seed)
    steps = [rng.choice([0, 1, 30, 4000]) for _ in range(rows)]
    return pd.DataFrame({
        "Timestamp": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.cumsum(steps), unit="s"),
        "Value": [rng.choice([0.0, 0.5, 1.0, 1.0000001, math.nan]) for _ in range(rows)],
        "Quality": [rng.choice([0, 192]) for _ in range(rows)],
    })


def shared_table(df):
    return {"Timestamp": ReplayingTimestamps(df["Timestamp"]), "Value": df["Value"], "Quality": df["Quality"]}


def outcome(make_table, make_limits):
    """The kept points as text (NaN equals NaN there), or the failure."""
    try:
        return repr(compress(make_table(), **make_limits()))
    except Exception as error:
        return (type(error), entries(error)[0])


# Limits made anew for every call: natively compared, compared by Python code
# (a thread switch can come at every row), and failing in the middle of the loop.
JOBS = [
    lambda: {"dead_band": 0.25, "min_time": 10},
    lambda: {"dead_band": Limit(0.25), "max_time": 5000},
    lambda: {"min_time": RaisingLimit(0, 5, Refusal)},
]


@pytest.fixture
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(count, work):
    barrier = threading.Barrier(count)
    results = [None] * count

    def thread_main(k):
        barrier.wait()
        results[k] = work(k)

    threads = [threading.Thread(target=thread_main, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    return results


THREADS = 8
ROUNDS = 6


def test_threads_on_their_own_tables(frequent_switches):
    def work(k):
        return [outcome(lambda: random_frame(k), JOBS[r % len(JOBS)]) for r in range(ROUNDS)]

    serial = [work(k) for k in range(THREADS)]
    assert run_threads(THREADS, work) == serial
    assert {type(o) for r in serial for o in r} == {str, tuple}, "both successes and failures"
    assert serial[0][0].count("[") > 5


def test_threads_on_one_shared_table(frequent_switches):
    table = shared_table(random_frame(99))

    def work(k):
        return [outcome(lambda: table, JOBS[(r + k) % len(JOBS)]) for r in range(ROUNDS)]

    serial = [work(k) for k in range(THREADS)]
    assert run_threads(THREADS, work) == serial

"""Every call gives back what it took: references and memory.

One table of cases covers the successful calls and every way a call fails:
argument binding, scaling a limit, each column's lookup, `to_numpy` and
view, the "Timestamp" conversion, the second "Timestamp" view and the
selection loop. Each case is called WARMUP times, then in rounds of CALLS
calls under tracemalloc. After every call the reference count of every
input object (the table, its columns, their arrays and elements, the limit
objects and the other arguments) must be what it was before the call, and
the outcome must be the first call's. The memory traced over a round must
grow by less than ALLOWED_BYTES (16 bytes a call, less than any interpreter
object) in one of at most MAX_ROUNDS rounds: a leak grows in every round,
while pandas' own caches settle after some rounds.
"""
import dataclasses
import fractions
import gc
import sys
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
import pytest

import dead_band
from support.failures import ClashingKey
from support.tables import ArrayColumn, Element, Limit, RaisingLimit, TimestampColumn, stable_table

compress = dead_band.compress_dataframe_cython

WARMUP = 50
CALLS = 200
MAX_ROUNDS = 10
ALLOWED_BYTES = 16 * CALLS


def outcome(args, kwargs):
    """The result, or (exception type, line of the outermost "dead_band" entry)."""
    try:
        return compress(*args, **kwargs)
    except Exception as error:
        line = None
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "dead_band":
                line = tb.tb_lineno
                break
            tb = tb.tb_next
        del tb
        return (type(error), line)


def shared_object(obj):
    """Objects whose count other code moves at any time."""
    return obj is None or isinstance(obj, (bool, type)) or (type(obj) is int and -5 <= obj <= 256) or (
        type(obj) is str and obj.isidentifier())


def inputs_of(args, kwargs, extra=()):
    """(label, object) for the table, its columns, their arrays and elements, and every argument."""
    watched = []
    table = args[0] if args else kwargs.get("df")
    watched.append(("table", table))
    if isinstance(table, dict):
        for key, column in table.items():
            if isinstance(column, pd.Series):
                continue  # pandas' own: the builder names what to watch
            watched.append((f"{key} column", column))
            for field in ("array", "milliseconds"):
                if hasattr(column, field):
                    watched.append((f"{key} {field}", getattr(column, field)))
            for k, element in enumerate(getattr(column, "elements", ())):
                watched += [(f"{key} element {k}", element), (f"{key} element {k} seconds",
                                                              getattr(element, "seconds", None))]
    watched += [(f"argument {k}", a) for k, a in enumerate(args[1:], 1)]
    watched += [(f"{name}=", value) for name, value in kwargs.items()]
    watched += list(extra)
    return [(label, obj) for label, obj in watched if not shared_object(obj)]


@dataclasses.dataclass
class Case:
    name: str
    build: Callable  # testing module -> (args, kwargs, extra watched objects)
    expected: Any  # the result, or (exception type, line)
    fresh: bool = False  # build new inputs for every call (the call changes them for good)


SAMPLE = ([0, 1000, 2000, 3_700_000], [1.0, 1.0, 3.0, 3.0], [192, 192, 192, 192])
SAMPLE_KEPT = [[0, 1.0, 192], [2000, 3.0, 192], [3_700_000, 3.0, 192]]
TWO_ROWS = ([0, 1000], [1.0, 2.0], [0, 0])
# One array for every column of `timestamps_from` that does not name its own.
SAMPLE_MILLISECONDS = np.array(SAMPLE[0])


def table_with(columns=SAMPLE, **replaced):
    table = stable_table(*columns)
    for key, column in replaced.items():
        if column is None:
            del table[key]
        else:
            table[key] = column
    return table


def standins(columns=SAMPLE, limits=None, **replaced):
    return lambda testing: ((table_with(columns, **replaced),), dict(limits or {}), ())


def positional(*rest):
    return lambda testing: ((table_with(), *rest), {}, ())


def keywords(**kwargs):
    return lambda testing: ((), {"df": table_with(), **kwargs}, ())


def frame():
    return pd.DataFrame({
        "Timestamp": pd.to_datetime(SAMPLE[0], unit="ms"),
        "Value": SAMPLE[1],
        "Quality": SAMPLE[2],
    })


def dataframe(testing):
    return (frame(),), {"max_time": float("3600.5")}, ()


def dict_of_series(testing):
    df = frame()
    # The "Timestamp" Series is not watched: the call replaces it in the
    # table, which so gives up its reference.
    table = {"Timestamp": df["Timestamp"], "Value": df["Value"], "Quality": df["Quality"]}
    return (table,), {}, [("Value series", table["Value"]), ("Quality series", table["Quality"])]


def exporters(testing):
    t, v, q = (np.asarray(c, dtype) for c, dtype in zip(SAMPLE, ("<q", "<d", "<q")))
    table = {
        "Timestamp": TimestampColumn([Element(0)] * 4, testing.Exporter(t.tobytes(), format="q")),
        "Value": ArrayColumn(testing.Exporter(v.tobytes(), format="d")),
        "Quality": ArrayColumn(testing.Exporter(q.tobytes(), format="q")),
    }
    return (table,), {}, ()


def strided(testing):
    values = np.array([-1, 3.0, -1, 3.0, -1, 1.0, -1, 1.0])[::-2]
    return (table_with(Value=ArrayColumn(values)),), {}, [("base of the Value array", values.base)]


def interpreted_limits(testing):
    limits = {"dead_band": fractions.Fraction(1, 2), "min_time": Limit(500), "max_time": np.int64(3600)}
    return (table_with(),), limits, ()


class NoLookup:
    def __getitem__(self, key):
        raise LookupError(key)


class NoAssignment(dict):
    def __setitem__(self, key, value):
        raise RuntimeError("read-only table")


class UnreadableTimestamps(TimestampColumn):
    def to_numpy(self):
        raise RuntimeError("no array")


class Raises:
    def to_numpy(self):
        raise RuntimeError("no array")

    def apply(self, func):
        raise RuntimeError("cannot apply")


def refused_by_exporter(testing):
    array = testing.Exporter(np.ones(4).tobytes(), refuse=True)
    return (table_with(Value=ArrayColumn(array)),), {}, ()


def timestamps_from(*elements, milliseconds=SAMPLE_MILLISECONDS):
    return TimestampColumn(list(elements), milliseconds)


CASES = [
    # Calls that succeed.
    Case("stand-ins, defaults", standins(), SAMPLE_KEPT),
    Case("stand-ins, every parameter by keyword",
         keywords(last_valid_value=float("-1.5"), last_valid_timestamp=10**20, last_valid_quality=[1],
                  dead_band=float("0.5"), min_time=float("0.25"), max_time=10**30),
         [[0, 1.0, 192], [2000, 3.0, 192]]),
    Case("stand-ins, seven positional arguments",
         positional(float("2.5"), 10**19, 10**20, float("1e-6"), float("0.0"), 3600), SAMPLE_KEPT),
    Case("limits compared through the interpreter", interpreted_limits, SAMPLE_KEPT),
    Case("DataFrame", dataframe, SAMPLE_KEPT, fresh=True),
    Case("dict of Series", dict_of_series, SAMPLE_KEPT, fresh=True),
    Case("exporter arrays", exporters, SAMPLE_KEPT),
    Case("reversed strided array", strided, [[0, 1.0, 192], [2000, 3.0, 192], [3_700_000, 3.0, 192]]),
    Case("no rows", standins(([], [], [])), []),
    Case("Value array None", standins(Value=ArrayColumn(None)), []),
    # Argument binding (line 4).
    Case("no arguments", lambda testing: ((), {}, ()), (TypeError, 4)),
    Case("eight positional arguments", positional(*[float(k) for k in range(7)]), (TypeError, 4)),
    Case("unexpected keyword", keywords(dead_band=float("0.5"), x=float("1.5")), (TypeError, 4)),
    Case("table twice", lambda testing: ((table_with(),), {"df": table_with()}, ()), (TypeError, 4)),
    Case("keyword that is no text", lambda testing: ((table_with(),), {1: float("1.5")}, ()), (TypeError, 4)),
    Case("keyword comparison raises", lambda testing: ((table_with(),), {ClashingKey("dead_band"): float("1.5")}, ()),
         (RuntimeError, 4)),
    Case("keywords without the table", lambda testing: ((), {"min_time": float("0.5")}, ()), (TypeError, 4)),
    # Scaling the limits (lines 12, 13).
    Case("min_time None", standins(limits={"min_time": None}), (TypeError, 12)),
    Case("max_time without product", standins(limits={"max_time": object()}), (TypeError, 13)),
    # The "Value" column (line 15).
    Case("table None", lambda testing: ((None,), {}, ()), (TypeError, 15)),
    Case("table lookup raises", lambda testing: ((NoLookup(),), {}, ()), (LookupError, 15)),
    Case("Value missing", standins(Value=None), (KeyError, 15)),
    Case("Value without to_numpy", standins(Value=object()), (AttributeError, 15)),
    Case("Value to_numpy raises", standins(Value=Raises()), (RuntimeError, 15)),
    Case("Value array without buffer", standins(Value=ArrayColumn([1.0, 2.0])), (TypeError, 15)),
    Case("Value array float32", standins(Value=ArrayColumn(np.ones(4, np.float32))), (ValueError, 15)),
    Case("Value array two-dimensional", standins(Value=ArrayColumn(np.ones((2, 2)))), (ValueError, 15)),
    Case("Value buffer refused by its exporter", refused_by_exporter, (BufferError, 15)),
    # The "Quality" column (line 16), after the "Value" view was taken.
    Case("Quality missing", standins(Quality=None), (KeyError, 16)),
    Case("Quality array float64", standins(Quality=ArrayColumn(np.ones(4))), (ValueError, 16)),
    Case("Quality array big-endian", standins(Quality=ArrayColumn(np.ones(4, ">i8"))), (ValueError, 16)),
    # The "Timestamp" conversion (line 17), after both views were taken.
    Case("Timestamp missing", standins(Timestamp=None), (KeyError, 17)),
    Case("Timestamp without apply", standins(Timestamp=ArrayColumn(np.zeros(4, np.int64))), (AttributeError, 17)),
    Case("Timestamp apply raises", standins(Timestamp=Raises()), (RuntimeError, 17)),
    Case("element without timestamp", standins(Timestamp=timestamps_from(Element(0), 7)), (AttributeError, 17)),
    Case("timestamp() gives text", standins(Timestamp=timestamps_from(Element("1.5"))), (ValueError, 17)),
    Case("timestamp() gives NaN", standins(Timestamp=timestamps_from(Element(float("nan")))), (ValueError, 17)),
    Case("timestamp() gives infinity", standins(Timestamp=timestamps_from(Element(float("inf")))),
         (OverflowError, 17)),
    Case("timestamp() raises", standins(Timestamp=timestamps_from(Element(0), Element(RuntimeError))),
         (RuntimeError, 17)),
    Case("table refuses the assignment", lambda testing: ((NoAssignment(table_with()),), {}, ()),
         (RuntimeError, 17)),
    # The converted "Timestamp" column (line 18).
    Case("converted to_numpy raises", standins(Timestamp=UnreadableTimestamps([Element(0)], None)),
         (RuntimeError, 18)),
    Case("converted array float64", standins(Timestamp=timestamps_from(Element(0), milliseconds=np.ones(4))),
         (ValueError, 18)),
    # The selection loop (lines 22 to 32), after the "Timestamp" column was replaced.
    Case("dead_band None", standins(TWO_ROWS, {"dead_band": None}), (TypeError, 31)),
    Case("max_time comparison raises mid-loop",
         standins(limits={"max_time": RaisingLimit(3_600_000, 2, ArithmeticError)}), (ArithmeticError, 31)),
    Case("min_time comparison raises", standins(limits={"min_time": RaisingLimit(0, 0, ArithmeticError)}),
         (ArithmeticError, 32)),
    Case("comparison without truth", standins(TWO_ROWS, {"dead_band": np.array([0.5, 2.0])}), (ValueError, 31)),
    Case("Quality short", standins(Quality=ArrayColumn(np.array([192, 192, 192]))), (IndexError, 29)),
    Case("Timestamp short", standins(Timestamp=timestamps_from(Element(0), milliseconds=np.array([0, 1000]))),
         (IndexError, 28)),
    Case("Quality empty", standins(Quality=ArrayColumn(np.array([], np.int64))), (IndexError, 22)),
    Case("Quality array None", standins(Quality=ArrayColumn(None)), (IndexError, 22)),
]


def traced_bytes():
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_calls_give_back_references_and_memory(case, testing, record_property):
    kept = None if case.fresh else case.build(testing)
    changed = []

    def one_call():
        args, kwargs, extra = kept if kept is not None else case.build(testing)
        watched = inputs_of(args, kwargs, extra)
        before = [sys.getrefcount(obj) for _, obj in watched]
        result = outcome(args, kwargs)
        after = [sys.getrefcount(obj) for _, obj in watched]
        changed.extend((label, b, a) for (label, _), b, a in zip(watched, before, after) if a != b)
        return result

    assert one_call() == case.expected
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            one_call()
        growth = []
        while len(growth) < MAX_ROUNDS and (not growth or growth[-1] >= ALLOWED_BYTES):
            start = traced_bytes()
            outcomes = {repr(one_call()) for _ in range(CALLS)}
            growth.append(traced_bytes() - start)
            assert outcomes == {repr(case.expected)}
            assert not changed, f"reference counts changed (label, before, after): {changed[:5]}"
    finally:
        tracemalloc.stop()
    record_property("calls", 1 + WARMUP + len(growth) * CALLS)
    record_property("traced_growth_per_round", growth)
    assert growth[-1] < ALLOWED_BYTES, f"traced memory grew by {growth} bytes in rounds of {CALLS} calls"


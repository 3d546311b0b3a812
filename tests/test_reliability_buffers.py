"""Every buffer request the column views are granted is given back once.

The columns hand out test-only exporters that count the requests they
grant and the releases they see. Whatever the call's path (success, a
buffer refused at any of the three views, a failure after the views were
taken, a limit comparison that raises in the middle of the loop or that
replaces the table's columns, a call re-entered from a comparison), every
exporter must end with as many releases as granted requests, and those that
the path must have asked must have been asked.
"""
import gc

import numpy as np
import pytest

import dead_band
from support.tables import ArrayColumn, Element, Limit, RaisingLimit, TimestampColumn

compress = dead_band.compress_dataframe_cython

TIMESTAMPS = [0, 1000, 2000, 3000, 4000]
VALUES = [1.0, 2.0, 3.0, 4.0, 5.0]
QUALITIES = [0, 0, 0, 0, 0]
KEPT = [[t, v, q] for t, v, q in zip(TIMESTAMPS, VALUES, QUALITIES)]
INT64 = dict(format="q")


def exporter(testing, items, dtype, **options):
    return testing.Exporter(np.asarray(items, dtype=dtype).tobytes(), **options)


class Table(dict):
    """A dict table that keeps every exporter its columns ever handed out."""

    def __init__(self, testing, value_options=None, quality_options=None, timestamp_options=None,
                 timestamps=TIMESTAMPS, values=VALUES, qualities=QUALITIES, elements=None):
        self.exporters = {
            "Value": exporter(testing, values, "<f8", **(value_options or {})),
            "Quality": exporter(testing, qualities, "<i8", **{**INT64, **(quality_options or {})}),
            "Timestamp": exporter(testing, timestamps, "<i8", **{**INT64, **(timestamp_options or {})}),
        }
        elements = [Element(0)] * len(timestamps) if elements is None else elements
        super().__init__(
            Value=ArrayColumn(self.exporters["Value"]),
            Quality=ArrayColumn(self.exporters["Quality"]),
            Timestamp=TimestampColumn(elements, self.exporters["Timestamp"]),
        )
        self.replaced = []

    def replace_columns(self, testing):
        """Put new exporters with other data under all three keys."""
        new = Table(testing, values=[9.0] * 5, qualities=[7] * 5, timestamps=[0] * 5)
        self.replaced.append(new.exporters)
        dict.update(self, new)

    def counts(self):
        every = [self.exporters, *self.replaced]
        return {f"{k}#{n}": (e.granted, e.released) for n, group in enumerate(every) for k, e in group.items()}


def call(table, **limits):
    try:
        return compress(table, **limits)
    except Exception as error:
        return type(error)


ALL = {"Value", "Quality", "Timestamp"}
VIEWS = {"Value", "Quality"}

CASES = [
    # name, Table options, limits, outcome, exporters that must have been asked
    ("success", {}, {}, KEPT, ALL),
    ("Value refused by the exporter", {"value_options": {"refuse": True}}, {}, BufferError, set()),
    ("Value format float", {"value_options": {"format": "f", "itemsize": 4}}, {}, ValueError, {"Value"}),
    ("Value without format", {"value_options": {"format": None}}, {}, ValueError, {"Value"}),
    ("Value without shape", {"value_options": {"shape": None, "strides": None}}, {}, ValueError, {"Value"}),
    ("Value two-dimensional", {"value_options": {"ndim": 2, "shape": (5, 1), "strides": (8, 8)}}, {},
     ValueError, {"Value"}),
    ("Value item size 16", {"value_options": {"format": "T{d:v:8x}", "itemsize": 16, "shape": (2,)}}, {},
     ValueError, {"Value"}),
    ("Value behind pointers", {"value_options": {"suboffsets": (0,)}}, {}, ValueError, {"Value"}),
    ("Quality unsigned", {"quality_options": {"format": "Q"}}, {}, ValueError, VIEWS),
    ("Quality big-endian", {"quality_options": {"format": ">q"}}, {}, ValueError, VIEWS),
    ("converter fails", {"elements": [Element(0), None, Element(0), Element(0), Element(0)]}, {},
     AttributeError, VIEWS),
    ("converted column refused", {"timestamp_options": {"format": "d"}}, {}, ValueError, ALL),
    ("Quality short", {"qualities": [0, 0]}, {}, IndexError, ALL),
    ("Timestamp short", {"timestamps": [0, 1000, 2000]}, {}, IndexError, ALL),
    ("Quality empty", {"qualities": []}, {}, IndexError, ALL),
    ("dead_band comparison raises on row 3",
     {}, {"dead_band": RaisingLimit(0.5, 2, ArithmeticError)}, ArithmeticError, ALL),
    ("min_time comparison raises on row 4",
     {}, {"min_time": RaisingLimit(0, 3, ArithmeticError)}, ArithmeticError, ALL),
    ("max_time comparison without truth", {}, {"max_time": np.array([1, 2])}, ValueError, ALL),
    ("no rows", {"timestamps": [], "values": [], "qualities": []}, {}, [], VIEWS),
]


@pytest.mark.parametrize("clobbering", [False, True], ids=["plain", "release hook clears errors"])
@pytest.mark.parametrize("name, options, limits, expected, asked", CASES, ids=[c[0] for c in CASES])
def test_every_granted_request_is_released(testing, clobbering, name, options, limits, expected, asked):
    if clobbering:
        for key in ("value_options", "quality_options", "timestamp_options"):
            options = {**options, key: {**options.get(key, {}), "clobber_errors_on_release": True}}
    table = Table(testing, **options)
    # A release hook that clears errors must not swallow the call's failure.
    assert call(table, **limits) == expected
    for key, exporter_ in table.exporters.items():
        assert exporter_.granted == exporter_.released, (key, table.counts())
        assert exporter_.granted == (1 if key in asked else 0), (key, table.counts())


def test_balanced_after_many_calls_on_one_table(testing):
    table = Table(testing)
    limits = {"min_time": RaisingLimit(0, 3, ArithmeticError)}
    outcomes = [call(table, **limits) for _ in range(50)] + [call(table) for _ in range(50)]
    assert outcomes == [ArithmeticError] * 50 + [KEPT] * 50
    assert {e.granted for e in table.exporters.values()} == {100}
    assert all(e.granted == e.released for e in table.exporters.values())


def test_comparison_replacing_the_columns(testing):
    """The loop keeps reading the buffers it holds; the new columns are never asked."""
    table = Table(testing)
    limit = Limit(0.5, on_compare=lambda magnitude: limit.compared == 2 and table.replace_columns(testing))
    assert call(table, dead_band=limit) == KEPT
    assert table.replaced, "the comparison ran"
    counts = table.counts()
    assert all(granted == released for granted, released in counts.values()), counts
    assert [counts[f"{k}#0"][0] for k in ("Value", "Quality", "Timestamp")] == [1, 1, 1]
    assert [counts[f"{k}#1"][0] for k in ("Value", "Quality", "Timestamp")] == [0, 0, 0]


class FreshArrays(ArrayColumn):
    """Each to_numpy makes a new array, so a view is its only owner."""

    def to_numpy(self):
        return np.array(self.array)


def test_replaced_columns_stay_alive_while_viewed():
    """Replacing the columns drops the table's arrays; the views keep theirs.

    If a view did not hold its array, the loop would read freed memory (which
    the sanitizer build reports) or other rows' data.
    """
    table = {
        "Value": FreshArrays(np.array(VALUES)),
        "Quality": FreshArrays(np.array(QUALITIES)),
        "Timestamp": TimestampColumn([Element(0)] * 5, None),
    }
    table["Timestamp"].to_numpy = lambda: np.array(TIMESTAMPS)

    def replace(magnitude):
        table.clear()
        gc.collect()
        # Fill the freed memory with other data.
        garbage = [np.full(5, -1.0) for _ in range(100)]
        del garbage

    assert compress(table, dead_band=Limit(0.5, on_compare=replace)) == KEPT
    assert table == {}


def test_reentered_call_on_the_same_table(testing):
    table = Table(testing)
    inner = []
    limit = Limit(0.5, on_compare=lambda magnitude: len(inner) < 3 and inner.append(call(table)))
    assert call(table, dead_band=limit) == KEPT
    assert inner == [KEPT] * 3
    for exporter_ in table.exporters.values():
        assert exporter_.granted == exporter_.released == 4

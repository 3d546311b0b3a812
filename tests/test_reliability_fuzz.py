"""Random buffers and random objects: bounded property tests.

What is allowed:

- A view of a random exporter (any format text, item size, number of
  dimensions, shape, strides, suboffsets, offset, length, read-only flag,
  refusal, a release hook that clears errors) either reads exactly the
  elements the exporter describes, or fails with the ValueError that the
  first failing test gives (dimensions, then a missing format or shape,
  then the format check's own message, then the item size, then direct
  access), or with the exporter's BufferError. Every granted request is
  released.
- A call on random tables and limits returns a list of [int, float, int]
  points, or raises an Exception of the kinds the objects' own operations
  raise (TypeError, ValueError, KeyError, AttributeError, IndexError,
  OverflowError, BufferError) with a traceback entry of the routine at one
  of its statement lines. Never a SystemError, never anything that is no
  Exception, never a crash.
"""
import math
import struct
import warnings

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import dead_band
from support.tables import ArrayColumn, Element, Limit, TimestampColumn
from support.views import D, L, same_elements, wrong_dimensions

compress = dead_band.compress_dataframe_cython
KINDS = {D: "<d", L: "<q"}

FORMAT_ALPHABET = "dqlgfQBxsZT{}:()0123456789, =@^<>!\t"
GOOD_FORMATS = ["d", "q", "<d", "=q", "l", "g", "T{d:v:}", "dx", "@d"]
FORMATS = st.one_of(
    st.sampled_from(GOOD_FORMATS),
    st.sampled_from(GOOD_FORMATS + ["f", "B", "2d", "", "(1)d", ">d", "Zd", "O"]),
    st.text(alphabet=FORMAT_ALPHABET, max_size=12),
    st.binary(max_size=8),
)


def mostly(draw, strategy, otherwise=None):
    """A value of `strategy` five times in six, else `otherwise`."""
    return draw(strategy) if draw(st.sampled_from([True] * 5 + [False])) else otherwise


@st.composite
def layouts(draw, one_dimensional=False):
    """Keyword arguments for an Exporter, mostly near a readable one; the data are 64 random bytes."""
    ndim = 1 if one_dimensional else mostly(draw, st.just(1), draw(st.sampled_from([0, 2, 3])))
    dimensions = lambda values: st.tuples(*[values] * ndim)  # noqa: E731
    return {
        "data": draw(st.binary(min_size=64, max_size=64)),
        "format": mostly(draw, FORMATS),
        # Large, but not so large that the exporter's own products of item
        # size and shape overflow.
        "itemsize": mostly(draw, st.just(8), draw(st.sampled_from([0, 1, 4, 16, -8, 2**40]) | st.integers(-16, 32))),
        "ndim": ndim,
        "shape": mostly(draw, dimensions(st.integers(0, 5))),
        "strides": mostly(draw, dimensions(st.sampled_from([8, 8, 16, -8, 0, 3, -24]))),
        "suboffsets": None if draw(st.sampled_from([True] * 3 + [False])) else draw(dimensions(st.integers(-2, 1))),
        "offset": draw(st.sampled_from([0, 8, 24, 32, 63])),
        "length": None if draw(st.sampled_from([True] * 3 + [False])) else draw(st.integers(-8, 72)),
        "readonly": draw(st.booleans()),
        "refuse": draw(st.sampled_from([False] * 11 + [True])),
        "clobber_errors_on_release": draw(st.booleans()),
    }


def make_exporter(testing, layout):
    layout = dict(layout)
    data = layout.pop("data")
    layout = {k: v for k, v in layout.items() if v is not None or k in ("format", "shape", "strides")}
    try:
        return testing.Exporter(data, **layout)
    except (ValueError, TypeError, OverflowError):
        return None  # a layout the exporter will not describe


def expected_refusal(testing, layout, kind):
    """The message of the first test the buffer fails, or None."""
    shape, suboffsets, itemsize = layout["shape"], layout["suboffsets"], layout["itemsize"]
    if layout["ndim"] != 1:
        return wrong_dimensions(layout["ndim"])
    if layout["format"] is None:
        return "Buffer has no format"
    if shape is None:
        return "Buffer has no shape"
    verdict = testing.check_format(layout["format"], kind)
    if verdict is not None:
        return verdict
    if itemsize != 8:
        return (f"Item size of buffer ({itemsize} byte{'s' if itemsize > 1 else ''}) does not match size of "
                f"'{kind}' (8 bytes)")
    length = layout["length"] if layout["length"] is not None else itemsize * shape[0]
    if length > 0 and suboffsets is not None:
        if shape[0] > 1 and layout["strides"] is None:
            return "Buffer exposes suboffsets but no strides"
        if suboffsets[0] >= 0:
            return "Buffer not compatible with direct access in dimension 0."
    return None


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(layout=layouts(), kind=st.sampled_from(sorted(KINDS)))
def test_views_of_random_exporters(testing, layout, kind):
    exporter = make_exporter(testing, layout)
    assume(exporter is not None)
    try:
        length, stride, elements = testing.view(exporter, kind)
    except BufferError:
        event("refused by the exporter")
        assert layout["refuse"]
    except ValueError as error:
        event(f"ValueError {str(error)[:24]}")
        assert str(error) == expected_refusal(testing, layout, kind)
    else:
        event("read")
        assert not layout["refuse"] and expected_refusal(testing, layout, kind) is None
        step = layout["strides"][0] if layout["strides"] is not None else 8
        assert (length, stride) == (layout["shape"][0], step)
        start = layout["offset"]
        expected = [struct.unpack_from(KINDS[kind], layout["data"], start + k * step)[0] for k in range(length)]
        assert same_elements(kind, elements, expected)
    assert exporter.granted == exporter.released


# --- Random objects at the function -----------------------------------------

ALLOWED = (TypeError, ValueError, KeyError, AttributeError, IndexError, OverflowError, BufferError)
STATEMENT_LINES = {4, 8, 12, 13, 15, 16, 17, 18, 22, 23, 24, 25, 27, 28, 29, 31, 32, 33, 34, 35, 36}
DTYPES = ["<f8", "<i8", "<f4", "<u8", "O", "M8[ms]", ">f8", "<i4", "?"]

SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2**70, 2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.sampled_from([object(), Limit(0.5), Limit(math.nan), np.float64(2.5), np.int64(-3)]),
)


@st.composite
def arrays(draw):
    """Small writable numpy arrays of assorted dtypes and random contents."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    count = draw(st.integers(0, 5))
    if dtype.kind == "O":
        return np.array([*draw(st.lists(SCALARS, min_size=count, max_size=count)), None], dtype=object)[:count]
    raw = draw(st.binary(min_size=count * dtype.itemsize, max_size=count * dtype.itemsize))
    return np.frombuffer(raw, dtype=dtype).copy()


OBJECTS = st.recursive(
    SCALARS | arrays(),
    lambda children: st.one_of(
        st.lists(children, max_size=3),
        st.tuples(children, children),
        st.dictionaries(st.sampled_from(["Value", "Quality", "Timestamp", "x"]), children, max_size=3),
        st.builds(ArrayColumn, children),
        st.builds(lambda items: TimestampColumn([Element(x) for x in items], None), st.lists(children, max_size=3)),
    ),
    max_leaves=6,
)


def typed_array(key, rows):
    """An array the column's view accepts, of `rows` elements."""
    if key == "Value":
        return st.lists(st.floats(), min_size=rows, max_size=rows).map(lambda xs: np.array(xs, dtype="<f8"))
    return st.lists(st.integers(-2**63, 2**63 - 1), min_size=rows, max_size=rows).map(
        lambda xs: np.array(xs, dtype="<i8"))


@st.composite
def tables(draw, testing):
    """Dict tables of stand-in columns holding random arrays (mostly of the
    right kind), DataFrames, and sometimes anything at all."""
    shape = draw(st.sampled_from(["anything", "columns", "columns", "frame"]))
    if shape == "anything":
        return draw(OBJECTS)
    rows = draw(st.integers(0, 4))
    if shape == "frame":
        return pd.DataFrame({
            "Timestamp": pd.to_datetime(draw(st.lists(st.integers(0, 2**40), min_size=rows, max_size=rows)),
                                        unit="ms"),
            "Value": draw(typed_array("Value", rows)),
            "Quality": draw(typed_array("Quality", rows)),
        })
    columns = {}
    for key in ("Value", "Quality", "Timestamp"):
        if draw(st.integers(0, 9)) == 0:
            continue  # a missing column
        array = draw(st.one_of(
            typed_array(key, rows), typed_array(key, rows), typed_array(key, draw(st.integers(0, 4))),
            arrays(), OBJECTS, layouts(one_dimensional=True).map(lambda layout: make_exporter(testing, layout))))
        if key == "Timestamp":
            elements = draw(st.lists(st.builds(Element, SCALARS) | OBJECTS, max_size=rows + 1))
            columns[key] = TimestampColumn(elements, array)
        else:
            columns[key] = ArrayColumn(array)
    return columns


LIMIT_NAMES = ["last_valid_value", "last_valid_timestamp", "last_valid_quality", "dead_band", "min_time",
               "max_time"]


def points_are_well_formed(result):
    return isinstance(result, list) and all(
        type(p) is list and len(p) == 3 and type(p[0]) is int and type(p[1]) is float and type(p[2]) is int
        for p in result)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(data=st.data())
def test_random_objects_at_the_function(testing, data):
    table = data.draw(tables(testing), label="table")
    limits = data.draw(st.dictionaries(st.sampled_from(LIMIT_NAMES), OBJECTS, max_size=4), label="limits")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = compress(table, **limits)
    except ALLOWED as error:
        event(type(error).__name__)
        ours = []
        tb = error.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == "dead_band":
                ours.append((code.co_name, tb.tb_lineno))
            tb = tb.tb_next
        assert ours and ours[0][0] == "dead_band.compress_dataframe_cython", ours
        assert ours[0][1] in STATEMENT_LINES, ours
    else:
        event(f"{min(len(result), 3)}+ points")
        assert points_are_well_formed(result), result

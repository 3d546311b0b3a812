"""Column views: acquisition over the buffer protocol, element reads, release.

`testing.view(obj, kind)` acquires a view, reads every element through it
and releases it, returning (length, stride, elements).  `testing.Exporter`
exports exactly the buffer it is told to and counts the requests it granted
and the releases it saw.
"""
import io
import struct
import sys

import numpy as np
import pandas as pd
import pytest

from support.views import D, L, mismatch, same_elements, wrong_dimensions

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1

FLOATS = np.array([1.5, -0.0, np.inf, -2.25e300, np.nan, 5e-324, 7.0])
INTS = np.array([INT64_MIN, -1, 0, 1, 2**53 + 1, INT64_MAX, 42], dtype=np.int64)


def data_address(array):
    return array.__array_interface__["data"][0]


def read_only(array):
    array = array.copy()
    array.setflags(write=False)
    return array


def packed_record_field(base):
    """The field 'v' of 9-byte records: stride 9, every element unaligned."""
    records = np.zeros(len(base), dtype=[("v", "<f8"), ("tag", "u1")])
    records["v"] = base
    return records["v"]


def unaligned_start(base):
    """Contiguous elements starting one byte into their memory."""
    raw = b"\0" + base.astype("<f8").tobytes()
    return np.frombuffer(raw, dtype="<f8", offset=1)


def broadcast(base):
    return np.lib.stride_tricks.as_strided(base, shape=(4,), strides=(0,))


LAYOUTS = [
    pytest.param(lambda a: a, id="contiguous"),
    pytest.param(lambda a: a[::2], id="step-2"),
    pytest.param(lambda a: a[::-1], id="reversed"),
    pytest.param(lambda a: a[5:1:-3], id="reversed-step-3"),
    pytest.param(broadcast, id="zero-stride"),
    pytest.param(lambda a: a[:0], id="empty"),
    pytest.param(read_only, id="read-only"),
]


@pytest.mark.parametrize("kind, base", [(D, FLOATS), (L, INTS)], ids=[D, L])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_are_read_in_place(testing, kind, base, layout):
    array = layout(base)
    length, stride, elements = testing.view(array, kind)
    assert (length, stride) == (array.shape[0], array.strides[0])
    assert same_elements(kind, elements, array)
    if length:
        assert testing.view_data_address(array, kind) == data_address(array)


@pytest.mark.parametrize("layout", [packed_record_field, unaligned_start], ids=["stride-9", "unaligned-start"])
def test_unaligned_elements(testing, layout):
    array = layout(FLOATS)
    assert array.strides[0] % 8 or data_address(array) % 8
    length, stride, elements = testing.view(array, D)
    assert (length, stride) == (len(FLOATS), array.strides[0])
    assert same_elements(D, elements, FLOATS)
    assert testing.view_data_address(array, D) == data_address(array)


@pytest.mark.parametrize("kind", [D, L])
def test_none_is_a_view_without_elements(testing, kind):
    assert testing.view(None, kind) == (0, 0, [])
    assert testing.view_data_address(None, kind) == 0


@pytest.mark.parametrize("kind, values, dtype", [(D, [0.5, -1.25, 3.0], "float64"), (L, [7, -8, 2**40], "int64")])
def test_pandas_arrays_are_accepted(testing, kind, values, dtype):
    """pandas may hand out read-only arrays; the view never asks to write."""
    array = pd.Series(values, dtype=dtype).to_numpy()
    assert testing.view(array, kind) == (3, 8, values)


# --- Refusals of numpy arrays -----------------------------------------------


NUMPY_REFUSALS = [
    (np.array(1.0), D, wrong_dimensions(0)),
    (np.array(1, dtype=np.int64), L, wrong_dimensions(0)),
    (np.zeros((2, 3)), D, wrong_dimensions(2)),
    (np.zeros((2, 3), dtype=np.float32), D, wrong_dimensions(2)),
    (np.zeros((2, 1), dtype=np.int32), L, wrong_dimensions(2)),
    (np.zeros(3, dtype=np.float32), D, mismatch(D, "'float'")),
    (np.zeros(3, dtype=np.int64), D, mismatch(D, "'long'")),
    (np.zeros(3, dtype=np.uint64), D, mismatch(D, "'unsigned long'")),
    (np.zeros(3, dtype=bool), D, mismatch(D, "'bool'")),
    (np.zeros(3, dtype=object), D, mismatch(D, "Python object")),
    (np.zeros(3, dtype=np.complex128), D, mismatch(D, "'complex double'")),
    (np.zeros(3, dtype=np.float16), D, "Does not understand character buffer dtype format string ('e')"),
    (np.zeros(3, dtype=">f8"), D, "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros(3, dtype=">i8"), L, "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros(3), L, mismatch(L, "'double'")),
    (np.zeros(3, dtype=np.uint64), L, mismatch(L, "'unsigned long'")),
    (np.zeros(3, dtype=np.int32), L, mismatch(L, "'int'")),
    (np.zeros(3, dtype=bool), L, mismatch(L, "'bool'")),
    (np.zeros(3, dtype=[("v", "<f8"), ("pad", "V8")]), D,
     "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    (b"12345678", D, mismatch(D, "'unsigned char'")),
]


@pytest.mark.parametrize("source, kind, message", NUMPY_REFUSALS,
                         ids=[f"{getattr(s, 'dtype', type(s).__name__)}-{getattr(s, 'ndim', 1)}d-{k}"
                              for s, k, _ in NUMPY_REFUSALS])
def test_numpy_refusals(testing, source, kind, message):
    with pytest.raises(ValueError) as refused:
        testing.view(source, kind)
    assert str(refused.value) == message


@pytest.mark.parametrize("dtype", ["datetime64[ns]", "timedelta64[s]"])
@pytest.mark.parametrize("kind", [D, L])
def test_exporter_exception_passes_unchanged(testing, dtype, kind):
    array = np.zeros(3, dtype=dtype)
    with pytest.raises(Exception) as direct:
        memoryview(array)
    with pytest.raises(type(direct.value)) as refused:
        testing.view(array, kind)
    assert type(refused.value) is type(direct.value)
    assert refused.value.args == direct.value.args


def test_object_without_buffer_support(testing):
    with pytest.raises(TypeError, match=r"^a bytes-like object is required, not 'list'$"):
        testing.view([1.0, 2.0], D)


# --- The exporter's view of it: one release per granted request -------------


def doubles(*values):
    return struct.pack(f"<{len(values)}d", *values)


def int64s(*values):
    return struct.pack(f"<{len(values)}q", *values)


EXPORTER_REFUSALS = [
    # exporter arguments, kind, message
    (dict(ndim=0), D, wrong_dimensions(0)),
    (dict(ndim=2, shape=(1, 1), format="f"), D, wrong_dimensions(2)),
    (dict(ndim=2, shape=(1, 1), format=None), D, wrong_dimensions(2)),
    (dict(format=None), D, "Buffer has no format"),
    (dict(shape=None), D, "Buffer has no shape"),
    (dict(format=None, shape=None), L, "Buffer has no format"),
    (dict(format="f", itemsize=4), D, mismatch(D, "'float'")),
    (dict(format="dd"), D, "Buffer dtype mismatch, expected end but got 'double'"),
    (dict(format="T{d:v:8x}", itemsize=16), D,
     "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    (dict(format="T{d:v:8x}", itemsize=1), D,
     "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
    (dict(format="q", itemsize=0), L, "Item size of buffer (0 byte) does not match size of 'long long' (8 bytes)"),
    (dict(format="q", itemsize=4, suboffsets=(0,)), L,
     "Item size of buffer (4 bytes) does not match size of 'long long' (8 bytes)"),
    (dict(shape=(2,), strides=None, suboffsets=(-1,)), D, "Buffer exposes suboffsets but no strides"),
    (dict(shape=(2,), strides=None, suboffsets=(0,)), D, "Buffer exposes suboffsets but no strides"),
    (dict(shape=(1,), strides=None, suboffsets=(0,)), D,
     "Buffer not compatible with direct access in dimension 0."),
    (dict(shape=(2,), suboffsets=(0,)), D, "Buffer not compatible with direct access in dimension 0."),
    (dict(shape=(2,), suboffsets=(8,), format="q"), L, "Buffer not compatible with direct access in dimension 0."),
]


@pytest.mark.parametrize("arguments, kind, message", EXPORTER_REFUSALS,
                         ids=[f"{m[:28]}-{sorted(a)}" for a, _, m in EXPORTER_REFUSALS])
def test_refusal_gives_the_buffer_back(testing, arguments, kind, message):
    exporter = testing.Exporter(bytes(16), **arguments)
    with pytest.raises(ValueError) as refused:
        testing.view(exporter, kind)
    assert str(refused.value) == message
    assert (exporter.granted, exporter.released) == (1, 1)


EXPORTER_SUCCESSES = [
    # data, exporter arguments, kind, (length, stride, elements)
    (doubles(1.5, -2.0, 3.0), {}, D, (3, 8, [1.5, -2.0, 3.0])),
    (int64s(INT64_MIN, 0, INT64_MAX), dict(format="q"), L, (3, 8, [INT64_MIN, 0, INT64_MAX])),
    (int64s(5, 6), dict(format="<q"), L, (2, 8, [5, 6])),
    (doubles(1.0, 2.0), dict(format="T{d:v:}"), D, (2, 8, [1.0, 2.0])),
    (doubles(1.0, 2.0, 3.0), dict(strides=None), D, (3, 8, [1.0, 2.0, 3.0])),
    (doubles(1.0, 2.0, 3.0), dict(shape=(2,), strides=(16,)), D, (2, 16, [1.0, 3.0])),
    (doubles(1.0, 2.0, 3.0), dict(shape=(3,), strides=(-8,), offset=16), D, (3, -8, [3.0, 2.0, 1.0])),
    (doubles(4.5), dict(shape=(3,), strides=(0,)), D, (3, 0, [4.5, 4.5, 4.5])),
    (b"\0" + doubles(1.0) + b"\0" + doubles(2.0), dict(shape=(2,), strides=(9,), offset=1), D,
     (2, 9, [1.0, 2.0])),
    (doubles(1.0, 2.0), dict(readonly=True), D, (2, 8, [1.0, 2.0])),
    (doubles(1.0, 2.0), dict(suboffsets=(-1,)), D, (2, 8, [1.0, 2.0])),
    (doubles(1.0), dict(strides=None, suboffsets=(-1,)), D, (1, 8, [1.0])),
    (b"", dict(shape=(0,), suboffsets=(0,)), D, (0, 8, [])),
    (b"", dict(format="q", shape=(0,), strides=None, suboffsets=(0,)), L, (0, 8, [])),
    # The suboffset tests look at `len`, not at the shape.
    (doubles(1.0, 2.0), dict(shape=(2,), strides=None, suboffsets=(0,), length=0), D, (2, 8, [1.0, 2.0])),
]


@pytest.mark.parametrize("data, arguments, kind, expected", EXPORTER_SUCCESSES,
                         ids=[f"{sorted(a.items())}-{k}" for _, a, k, _ in EXPORTER_SUCCESSES])
def test_success_gives_the_buffer_back_once(testing, data, arguments, kind, expected):
    exporter = testing.Exporter(data, **arguments)
    references = sys.getrefcount(exporter)
    assert testing.view(exporter, kind) == expected
    assert (exporter.granted, exporter.released) == (1, 1)
    assert sys.getrefcount(exporter) == references


def test_failed_request_holds_nothing(testing):
    exporter = testing.Exporter(doubles(1.0), refuse=True)
    with pytest.raises(BufferError, match=r"^Exporter refuses every buffer request$"):
        testing.view(exporter, D)
    assert (exporter.granted, exporter.released) == (0, 0)


def test_read_only_exporter_refuses_writers(testing):
    """Like numpy, a read-only exporter refuses a writable request; the view
    does not make one."""
    exporter = testing.Exporter(doubles(1.0), readonly=True)
    with pytest.raises(TypeError):
        io.BytesIO(bytes(8)).readinto(exporter)
    assert exporter.granted == 0
    assert testing.view(exporter, D) == (1, 8, [1.0])
    assert (exporter.granted, exporter.released) == (1, 1)


@pytest.mark.parametrize("releases", [0, 1, 2], ids=["destructor-only", "once", "twice"])
def test_view_is_released_exactly_once(testing, releases):
    """A release gives the buffer and the source back at once; releasing
    again does nothing, and a view never released is released on scope exit."""
    exporter = testing.Exporter(doubles(1.0))
    before, after = testing.acquire_and_release(exporter, D, releases)
    assert (after > before) if releases == 0 else (after == before)
    assert (exporter.granted, exporter.released) == (1, 1)


def test_release_keeps_a_pending_exception(testing):
    """The release hook raises and handles an exception of its own."""
    exporter = testing.Exporter(doubles(1.0), clobber_errors_on_release=True)
    assert testing.release_keeps_exception(exporter, D) is True
    assert (exporter.granted, exporter.released) == (1, 1)

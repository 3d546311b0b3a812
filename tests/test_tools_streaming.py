"""dead_band_tools.Compressor: a series fed in chunks retains what one select retains; a long push of it
or of a SwingingDoor stops on Ctrl-C and changes nothing."""
import functools
import pickle
import signal
import threading
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import Compressor, SwingingDoor, _native, _streaming, _swinging_door, select
from support.threads import push_from_threads, pushed_in_turn

LIMITS = {"dead_band": 0.3, "min_time": 1, "max_time": 20}


def series(n, seed):
    rng = np.random.default_rng(seed)
    # Steps of up to 3 s, some backwards, many repeated timestamps.
    timestamps = np.cumsum(rng.integers(-500, 3000, n)).astype(np.int64)
    values = np.round(np.cumsum(rng.normal(0, 0.2, n)), 2)
    values[rng.random(n) < 0.02] = np.nan
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), n, p=[0.05, 0.95])
    return timestamps, values, qualities


def push_in_chunks(compressor, columns, cuts):
    """Retained row indices of the whole series, pushed in chunks cut at `cuts`."""
    kept = []
    edges = [0, *cuts, len(columns[0])]
    for begin, end in zip(edges[:-1], edges[1:]):
        indices = compressor.push(*(column[begin:end] for column in columns))
        assert indices.dtype == np.int64
        assert all(0 <= i < end - begin for i in indices)
        kept.extend((indices + begin).tolist())
    return kept


def last_point(columns, kept):
    if not kept:
        return None
    timestamps, values, qualities = columns
    i = kept[-1]
    return (int(timestamps[i]), float(values[i]), int(qualities[i]))


def same_last(a, b):
    """Carried points equal, NaN values included."""
    if a is None or b is None:
        return a is b
    return a[0] == b[0] and a[2] == b[2] and (a[1] == b[1] or (a[1] != a[1] and b[1] != b[1]))


@st.composite
def series_and_cuts(draw):
    n = draw(st.integers(0, 300))
    seed = draw(st.integers(0, 2**32 - 1))
    # Sorted cut points with repeats: repeats give empty chunks, neighbours one-row chunks.
    cuts = sorted(draw(st.lists(st.integers(0, n), max_size=25)))
    return series(n, seed), cuts


@settings(max_examples=300, deadline=None)
@given(series_and_cuts())
def test_chunks_of_any_sizes_retain_what_one_select_retains(case):
    columns, cuts = case
    expected = select(*columns, **LIMITS).tolist()
    compressor = Compressor(**LIMITS)
    assert push_in_chunks(compressor, columns, cuts) == expected
    assert same_last(compressor.last, last_point(columns, expected))


@pytest.mark.parametrize("chunk", [1, 2, 7, 1000])
def test_fixed_chunk_sizes(chunk):
    columns = series(500, seed=4)
    cuts = list(range(chunk, 500, chunk))
    assert push_in_chunks(Compressor(**LIMITS), columns, cuts) == select(*columns, **LIMITS).tolist()


def test_the_first_row_of_a_later_chunk_is_compared_with_the_carried_row():
    compressor = Compressor(max_time=10)
    assert compressor.push(np.array([0]), np.array([1.0]), np.array([0])).tolist() == [0]
    # Same value and quality, 5 s later: not a change against the carried row.
    assert compressor.push(np.array([5000]), np.array([1.0]), np.array([0])).tolist() == []
    assert compressor.push(np.array([10_001]), np.array([1.0]), np.array([0])).tolist() == [0]
    assert compressor.last == (10_001, 1.0, 0)


def test_chunks_in_different_datetime_units_share_the_carried_milliseconds():
    timestamps, values, qualities = series(400, seed=8)
    whole_seconds = timestamps - timestamps % 1000
    stamps = whole_seconds.astype("datetime64[ms]")
    compressor = Compressor(**LIMITS)
    kept = []
    for begin, unit in zip(range(0, 400, 100), ["s", "ms", "us", "ns"]):
        chunk = slice(begin, begin + 100)
        indices = compressor.push(stamps[chunk].astype(f"datetime64[{unit}]"), values[chunk], qualities[chunk])
        kept.extend((indices + begin).tolist())
    assert kept == select(whole_seconds, values, qualities, **LIMITS).tolist()


@pytest.mark.parametrize("cut", [0, 1, 150, 299, 300])
def test_a_pickled_compressor_resumes_mid_stream(cut):
    columns = series(300, seed=11)
    compressor = Compressor(**LIMITS)
    first = push_in_chunks(compressor, [c[:cut] for c in columns], [])
    restored = pickle.loads(pickle.dumps(compressor))
    assert same_last(restored.last, compressor.last)
    assert (restored.dead_band, restored.min_time, restored.max_time) == (0.3, 1, 20)
    rest = (restored.push(*(c[cut:] for c in columns)) + cut).tolist()
    assert first + rest == select(*columns, **LIMITS).tolist()


def test_a_pickled_compressor_is_independent_of_the_original():
    compressor = Compressor()
    compressor.push(np.array([0]), np.array([1.0]), np.array([0]))
    restored = pickle.loads(pickle.dumps(compressor))
    compressor.push(np.array([10**8]), np.array([1.0]), np.array([0]))
    assert restored.last == (0, 1.0, 0)


def test_reset_starts_a_new_series():
    compressor = Compressor()
    compressor.push(np.array([0, 1000]), np.array([1.0, 1.0]), np.array([0, 0]))
    compressor.reset()
    assert compressor.last is None
    assert compressor.push(np.array([1000]), np.array([1.0]), np.array([0])).tolist() == [0]


def test_a_failing_chunk_changes_nothing():
    compressor = Compressor()
    compressor.push(np.array([0]), np.array([1.0]), np.array([0]))
    with pytest.raises(ValueError, match="NaT"):
        compressor.push(np.array(["2024-01-01", "NaT"], dtype="datetime64[s]"), np.array([5.0, 5.0]),
                        np.array([1, 1]))
    with pytest.raises(TypeError):
        compressor.push(np.array([5000]), np.array(["5"]), np.array([1]))
    assert compressor.last == (0, 1.0, 0)


@pytest.mark.parametrize("limits, error", [
    ({"dead_band": "0.1"}, ValueError),
    ({"min_time": None}, TypeError),
    ({"max_time": [1]}, TypeError),
])
def test_limits_are_checked_when_the_compressor_is_made(limits, error):
    with pytest.raises(error):
        Compressor(**limits)


def test_numpy_limits_are_kept_as_python_numbers():
    compressor = Compressor(np.float32(0.5), np.int64(2), np.uint8(30))
    assert (type(compressor.dead_band), type(compressor.min_time), type(compressor.max_time)) == (float, int, int)
    assert repr(compressor) == "Compressor(dead_band=0.5, min_time=2, max_time=30)"


def test_compressors_on_threads_keep_their_own_rows():
    all_columns = [series(2000, seed=s) for s in range(8)]

    def stream(columns):
        compressor = Compressor(**LIMITS)
        return push_in_chunks(compressor, columns, list(range(97, 2000, 97)))

    with ThreadPoolExecutor(max_workers=8) as pool:
        got = list(pool.map(stream, all_columns))
    assert got == [select(*columns, **LIMITS).tolist() for columns in all_columns]


@pytest.fixture
def default_sigint():
    """Ctrl-C raising KeyboardInterrupt, as in a plain interpreter, in the main thread."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled in the main thread only")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("make, module, walk", [
    (lambda: Compressor(dead_band=0.5), _streaming, "select"),
    (lambda: SwingingDoor(0.5), _swinging_door, "swinging_door"),
], ids=["Compressor", "SwingingDoor"])
def test_ctrl_c_stops_a_long_push_and_changes_nothing(testing, default_sigint, monkeypatch, make, module, walk):
    # More rows than one block between signal checks: Ctrl-C, pending when
    # the native walk starts, stops it at the first check.
    rows = 3_000_000
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    values = np.cumsum(np.random.default_rng(11).normal(0.0, 0.1, rows))
    qualities = np.zeros(rows, dtype=np.int64)
    interrupted, uninterrupted = make(), make()
    for streamed in (interrupted, uninterrupted):
        streamed.push(timestamps[:1000], values[:1000], qualities[:1000])
    interrupting = types.SimpleNamespace(
        **{walk: functools.partial(testing.call_with_pending_signal, signal.SIGINT, getattr(_native, walk))})
    with monkeypatch.context() as patched:
        patched.setattr(module, "_native", interrupting)
        with pytest.raises(KeyboardInterrupt):
            interrupted.push(timestamps[1000:], values[1000:], qualities[1000:])
    again = interrupted.push(timestamps[1000:], values[1000:], qualities[1000:])
    assert again.tolist() == uninterrupted.push(timestamps[1000:], values[1000:], qualities[1000:]).tolist()


def test_one_compressor_pushed_from_threads_at_once_equals_its_pushes_in_turn():
    # Every push reads its columns, walks and carries the last row on as one
    # step: replayed in the order the pushes read their columns, one at a
    # time, the same pushes return the same rows and leave the same last row.
    # Each chunk holds one value, 0 or 1, so whether it keeps its first row
    # tells which value the push carried in.
    rows = 50_000
    stamps = np.arange(rows, dtype=np.int64)
    pieces = [(stamps, np.full(rows, float(value)), np.zeros(rows, dtype=np.int64)) for value in (0, 1)]
    picks = np.random.default_rng(12).integers(0, 2, (8, 32))
    chunks = {(thread, round_): pieces[picks[thread, round_]] for thread in range(8) for round_ in range(32)}
    limits = {"dead_band": 0.5, "max_time": np.inf}
    shared, serial = Compressor(**limits), Compressor(**limits)
    got, order = push_from_threads(shared, chunks, threads=8, rounds=32)
    assert sorted(order) == sorted(chunks)
    assert got == pushed_in_turn(serial, chunks, order)
    assert shared.last == serial.last

"""The sweep's streamed reconstruction errors (`ErrorStream`, natively
`_native.ReconstructionErrors`) against a plain model that reconstructs each
series whole: interleaved series, any split into chunks, kept rows told in
the chunk that holds them or chunks later (as the swinging door decides
them), NaN readings and kept NaNs, times that go back, and a move to a finer
datetime unit part-way; then the calls it refuses."""
import math
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from dead_band_tools import _native
from dead_band_tools.cli.common import CliError
from dead_band_tools.cli.tune import SeriesNumbering
from dead_band_tools.cli.tune_errors import ErrorStream, Readings
from support.rewriting import refused_while_rewritten


def model_errors(times, values, kept):
    """(largest, total, count) of the hold and linear errors of one series."""
    kept = sorted(kept)
    hold, linear = [], []
    for i, (time, value) in enumerate(zip(times, values)):
        before = [k for k in kept if k <= i]
        after = [k for k in kept if k >= i]
        if not before:
            held = line = math.nan
        else:
            p = before[-1]
            held = line = values[p]
            if after and after[0] != i:
                n = after[0]
                if time > times[p] and times[n] > times[p]:
                    fraction = float(time - times[p]) / float(times[n] - times[p])
                    line = values[p] + fraction * (values[n] - values[p])
        hold.append(abs(value - held))
        linear.append(abs(value - line))
    return tuple(figures([e for e in errors if not math.isnan(e)]) for errors in (hold, linear))


def figures(errors):
    return (max(errors) if errors else math.nan, sum(errors), len(errors))


def assert_figures(found, expected):
    largest, total, count = found
    assert count == expected[2]
    if count:
        assert largest == expected[0]
        assert total == pytest.approx(expected[1], rel=1e-12, abs=1e-12)
    else:
        assert math.isnan(largest) and total == 0


@st.composite
def streams(draw):
    series = draw(st.integers(1, 4))
    rows = draw(st.integers(1, 60))
    codes = np.array(draw(st.lists(st.integers(0, series - 1), min_size=rows, max_size=rows)), dtype=np.int64)
    steps = draw(st.lists(st.integers(-3, 40), min_size=rows, max_size=rows))
    times = np.cumsum(np.array(steps, dtype=np.int64))
    values = np.array(draw(st.lists(st.one_of(st.floats(-1e6, 1e6), st.just(math.nan)), min_size=rows,
                                    max_size=rows)))
    chunks = sorted(set(draw(st.lists(st.integers(0, rows), max_size=6))) | {0, rows})
    keep_share = draw(st.floats(0.0, 1.0))
    delay = draw(st.integers(0, 2))
    seed = draw(st.integers(0, 2**32 - 1))
    return codes, times, values, chunks, keep_share, delay, seed


def positions_within(codes):
    counts = {}
    positions = np.empty(len(codes), dtype=np.int64)
    for row, code in enumerate(codes):
        positions[row] = counts.get(code, 0)
        counts[code] = positions[row] + 1
    return positions


def check_stream(codes, times, values, chunks, kept, delay):
    positions = positions_within(codes)
    errors = ErrorStream()
    told = []
    series = 0
    for start, end in zip(chunks[:-1], chunks[1:]):
        series = max(series, int(codes[start:end].max(initial=-1)) + 1)
        # A kept row is told `delay` chunks after the chunk that holds it.
        told.append(np.arange(start, end)[kept[start:end]])
        due = told.pop(0) if len(told) > delay else np.empty(0, dtype=np.int64)
        errors.push(Readings(codes[start:end], positions[start:end], times[start:end], values[start:end]), series,
                    codes[due], positions[due])
    for due in told:
        errors.push(Readings(codes[:0], positions[:0], times[:0], values[:0]), series, codes[due], positions[due])
    errors.finish()
    found = errors.figures
    for code in range(series):
        rows = np.flatnonzero(codes == code)
        hold, linear = model_errors(list(times[rows]), list(values[rows]), list(np.flatnonzero(kept[rows])))
        assert found.kept[code] == kept[rows].sum()
        assert_figures([array[code] for array in found.hold], hold)
        assert_figures([array[code] for array in found.linear], linear)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(streams())
def test_streamed_errors_equal_each_series_reconstructed_whole(stream):
    codes, times, values, chunks, keep_share, delay, seed = stream
    rng = np.random.default_rng(seed)
    # Each series' first row is kept, as every selection keeps it.
    kept = (positions_within(codes) == 0) | (rng.random(len(codes)) < keep_share)
    check_stream(codes, times, values, chunks, kept, delay)


def test_long_runs_of_dropped_rows_carried_over_many_chunks():
    # Runs of thousands of waiting readings, measured part by part as kept
    # rows are told chunks late: the buffers are compacted under way.
    rng = np.random.default_rng(7)
    rows = 40_000
    codes = rng.integers(0, 3, rows)
    kept = (positions_within(codes) == 0) | (rng.random(rows) < 0.0004)
    check_stream(codes, np.cumsum(rng.integers(1, 50, rows)), rng.normal(0.0, 1.0, rows).cumsum(),
                 list(range(0, rows, 997)) + [rows], kept, delay=3)


def test_times_moving_to_a_finer_unit_keep_their_instants():
    # A reading in seconds waits for a kept row given in milliseconds: the
    # line between them is drawn in one unit.
    errors = ErrorStream()
    codes = np.zeros(2, dtype=np.int64)
    errors.push(Readings(codes, np.arange(2), np.array([0, 1], dtype="datetime64[s]"), np.array([0.0, 5.0])), 1,
                codes[:1], np.array([0]))
    errors.push(Readings(codes[:1], np.array([2]), np.array([4000], dtype="datetime64[ms]"), np.array([8.0])), 1,
                codes[:1], np.array([2]))
    errors.finish()
    # Linear at 1 s between (0 s, 0) and (4 s, 8): 2, an error of 3.
    assert [array[0] for array in errors.figures.linear] == [3.0, 3.0, 3]
    assert [array[0] for array in errors.figures.hold] == [5.0, 5.0, 3]


def test_refused_pushes():
    errors = _native.ReconstructionErrors()
    one = np.zeros(1, dtype=np.int64)
    with pytest.raises(IndexError, match=r"codes\[0\] is 1"):
        errors.push(one + 1, one, np.zeros(1), one[:0], one[:0], 1)
    with pytest.raises(ValueError, match="series must be 0 or more"):
        errors.push(one[:0], one[:0], np.zeros(0), one[:0], one[:0], -1)
    with pytest.raises(ValueError, match="same length"):
        errors.push(one, np.zeros(2, dtype=np.int64), np.zeros(1), one[:0], one[:0], 1)
    errors.push(one, one, np.zeros(1), one, one, 1)
    # Position 0 of series 0 is measured already: the stream is broken after.
    with pytest.raises(ValueError, match="position 0 of series 0"):
        errors.push(one, one, np.zeros(1), one, one, 1)
    with pytest.raises(RuntimeError, match="failed half-way"):
        errors.push(one, one, np.zeros(1), one[:0], one[:0], 1)
    stream = ErrorStream()
    stream.push(Readings(one, one, np.zeros(1, dtype="datetime64[s]"), np.zeros(1)), 1, one, one)
    with pytest.raises(CliError, match="mix datetimes and epoch"):
        stream.push(Readings(one, one + 1, one, np.zeros(1)), 1, one[:0], one[:0])


@pytest.mark.parametrize("largest", [3, 2**16 - 1, 2**16, 2**16 + 5])
def test_rows_numbered_within_their_series_across_chunks(largest):
    # Codes below 2^16 are ordered by a radix sort of uint16: a code past it
    # must not wrap onto another series.
    rng = np.random.default_rng(largest)
    codes = np.where(rng.random(3000) < 0.5, largest, rng.integers(0, 3, 3000))
    numbering = SeriesNumbering()
    found = [numbering.number(codes[start:start + 700], np.zeros(len(codes[start:start + 700])), largest + 1)
             for start in range(0, len(codes), 700)]
    assert np.concatenate(found).tolist() == positions_within(codes).tolist()


@pytest.mark.parametrize("series, kept_positions, failure", [
    (2, [0, 0], None),
    (1, [0, 0], IndexError),  # a code names no series: refused before anything is measured
    (2, [1, 0], ValueError),  # a position waits for no reading: refused half-way
], ids=["measured", "code refused", "position refused"])
def test_every_buffer_given_back_once(testing, series, kept_positions, failure):
    def exporter(values, kind):
        return testing.Exporter(np.asarray(values, dtype=kind).tobytes(), format="q" if kind == np.int64 else "d")

    arguments = [exporter([0, 1], np.int64), exporter([5, 6], np.int64), exporter([1.5, 2.5], np.float64),
                 exporter([0, 1], np.int64), exporter(kept_positions, np.int64)]
    references = [sys.getrefcount(argument) for argument in arguments]
    errors = _native.ReconstructionErrors()
    if failure is None:
        errors.push(*arguments, series)
    else:
        with pytest.raises(failure):
            errors.push(*arguments, series)
    assert [(argument.granted, argument.released) for argument in arguments] == [(1, 1)] * 5
    assert [sys.getrefcount(argument) for argument in arguments] == references


@pytest.mark.parametrize("series", [2**62, 2**63 - 1], ids=["2^62", "the largest Py_ssize_t"])
def test_series_counts_no_container_holds_raise_and_change_nothing(series):
    errors = _native.ReconstructionErrors()
    empty = np.zeros(0, dtype=np.int64)
    with pytest.raises(OverflowError, match="too large for native memory"):
        errors.push(empty, empty, np.zeros(0), empty, empty, series)
    one = np.zeros(1, dtype=np.int64)
    errors.push(one, one, np.ones(1), one, one, 1)
    errors.finish()
    assert len(errors) == 1
    assert np.frombuffer(errors.figures()[0], dtype=np.int64).tolist() == [1]


def test_codes_rewritten_during_a_push_are_refused(testing):
    # The last code is rewritten past the series once the push measures
    # without the lock: it is refused as the push reads it, not used.
    rows = 3_000_000
    codes = np.arange(rows, dtype=np.int64) % 4
    times, values = np.arange(rows, dtype=np.int64), np.zeros(rows)
    pushed = []

    def push():
        pushed.append(_native.ReconstructionErrors())
        pushed[-1].push(codes, times, values, codes[:0], codes[:0], 4)

    refused_while_rewritten(testing, codes, codes.nbytes - 8, np.int64(2**40).tobytes(), push,
                            IndexError, rf"codes\[{rows - 1}\] changed during the push")
    errors = pushed[-1]
    with pytest.raises(RuntimeError, match="failed half-way"):
        errors.push(codes[:0], codes[:0], np.zeros(0), codes[:0], codes[:0], 4)

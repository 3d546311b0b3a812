"""Long runs of rejected rows, which compress_dataframe_cython skips many
rows at a time over packed columns, are decided exactly as row by row:
every case of the rule after such a run, a retained row at every offset
within the skipped blocks and at the last rows, NaN, infinities and the
int64 extremes."""
import math

import numpy as np
import pytest
from test_selection import RULE_CASES

import dead_band
import dead_band_tools
from support.rule_model import model_compress, same_points
from support.tables import ms_table
from support.tools_rule_model import model_select

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


def padded(columns, run):
    """Each row followed by `run` copies of itself.  A copy of a retained
    row is no change from it, and a copy of a rejected row is compared with
    the same retained row as the row was: the rows the rule retains stay the
    same rows, each now after a long run."""
    return tuple([element for element in column for _ in range(run + 1)] for column in columns)


@pytest.mark.parametrize("run", [70, 83])
@pytest.mark.parametrize("name, columns, limits, expected", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_every_rule_case_after_long_runs(name, columns, limits, expected, run):
    long = padded(columns, run)
    try:
        expected = model_compress(*long, **limits)
    except TypeError:
        # A limit that no row reached before (None) is compared now.
        with pytest.raises(TypeError):
            dead_band.compress_dataframe_cython(ms_table(*long), **limits)
        return
    assert same_points(dead_band.compress_dataframe_cython(ms_table(*long), **limits), expected)


def runs_with_events(rng, rows, events):
    """A flat series with `events` rows that differ from the run before them
    in one way each (value up or down, NaN, infinity, quality, a jump in
    time either way), at random rows; the rows after an event repeat it."""
    timestamps = 1_700_000_000_000 + np.arange(rows, dtype=np.int64) * 1000
    values = np.full(rows, 20.0)
    qualities = np.full(rows, 192, dtype=np.int64)
    for row in np.sort(rng.choice(np.arange(1, rows), events, replace=False)):
        kind = rng.integers(7)
        if kind == 0:
            values[row:] = values[row - 1] + rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 2.0)
        elif kind == 1:
            values[row:] = math.nan
        elif kind == 2:
            values[row:] = rng.choice([math.inf, -math.inf])
        elif kind == 3:
            values[row:] = 20.0 + rng.uniform(-0.4, 0.4)  # within the band: no change
        elif kind == 4:
            qualities[row:] = rng.choice([0, 64, 192])
        else:
            timestamps[row:] += rng.choice([-1, 1]) * int(rng.integers(1, 10_000_000))
    return timestamps, values, qualities


@pytest.mark.parametrize("seed", range(6))
def test_random_runs_against_the_models(seed):
    rng = np.random.default_rng(seed)
    timestamps, values, qualities = runs_with_events(rng, 20_000, 60)
    limits = {"dead_band": 0.5, "min_time": 0, "max_time": 900}
    kept = dead_band.compress_dataframe_cython(ms_table(timestamps, values, qualities), **limits)
    assert same_points(kept, model_compress(timestamps.tolist(), values.tolist(), qualities.tolist(), **limits))
    # dead_band_tools walks the same runs row by row, under its own NaN rule.
    expected, _ = model_select(timestamps, values, qualities, 0.5, 0, 900_000)
    assert dead_band_tools.select(timestamps, values, qualities, **limits).tolist() == expected


def steps_at(rows, steps):
    """A series that steps between two levels at each row of `steps`."""
    values = np.full(rows, 20.0)
    for k, row in enumerate(steps):
        values[row:] = 25.0 if k % 2 == 0 else 20.0
    return np.arange(rows, dtype=np.int64) * 1000, values, np.zeros(rows, dtype=np.int64)


# Steps after runs of 97, 98, ... rows: the scan that starts after each step
# meets the next one at every offset within its blocks of sixteen rows.
STEPS = [200 + sum(97 + j for j in range(k)) for k in range(40)]


@pytest.mark.parametrize("steps", [STEPS, [5999], [5998], [5997], [5996], [5995]],
                         ids=["every offset", *(f"row {row} of 6000" for row in range(5999, 5994, -1))])
def test_steps_at_every_offset_and_at_the_end(steps):
    rows = 6000 if len(steps) == 1 else STEPS[-1] + 300
    timestamps, values, qualities = steps_at(rows, steps)
    points = dead_band.compress_dataframe_cython(ms_table(timestamps, values, qualities), dead_band=1,
                                                 max_time=10**9)
    assert [point[0] for point in points] == [0] + [int(timestamps[row]) for row in steps]


@pytest.mark.parametrize("far", [INT64_MIN, INT64_MAX, INT64_MIN + 1])
def test_distances_beyond_int64_after_a_long_run(far):
    # The distance from the retained row is taken as an unsigned 64-bit
    # number: a row at the other end of int64 is far in time, not before.
    rows = 300
    timestamps = np.zeros(rows, dtype=np.int64)
    timestamps[0] = INT64_MAX if far < 0 else INT64_MIN
    timestamps[1:] = timestamps[0]
    timestamps[211] = far
    values = np.zeros(rows)
    qualities = np.zeros(rows, dtype=np.int64)
    kept = dead_band.compress_dataframe_cython(ms_table(timestamps, values, qualities), dead_band=1,
                                               max_time=2**63 // 1000)
    assert same_points(kept, model_compress(timestamps.tolist(), values.tolist(), qualities.tolist(),
                                            dead_band=1, max_time=2**63 // 1000))

"""NaN as a reading in dead_band_tools, against a plain-Python model; the module's rule unchanged."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dead_band
from dead_band_tools import Compressor, compress_tags, select
from support.tools_rule_model import model_select

NAN, INF = math.nan, math.inf

values_st = st.one_of(st.sampled_from([NAN, NAN, 0.0, -0.0, 1.0, 1.25, INF, -INF, 1e-7]),
                      st.floats(-5, 5), st.floats(width=64))
limits_st = st.fixed_dictionaries({
    "dead_band": st.one_of(st.sampled_from([0, 1e-6, 0.5, INF]), st.floats(0, 3)),
    "min_time": st.one_of(st.sampled_from([0, 1, 2.5]), st.integers(0, 4)),
    "max_time": st.one_of(st.sampled_from([0, 3, INF]), st.integers(0, 10)),
})


@st.composite
def nan_series(draw):
    rows = draw(st.integers(0, 60))
    stamps = draw(st.lists(st.integers(-3000, 12000), min_size=rows, max_size=rows))
    values = draw(st.lists(values_st, min_size=rows, max_size=rows))
    qualities = draw(st.lists(st.sampled_from([0, 0, 0, 192]), min_size=rows, max_size=rows))
    return (np.array(sorted(stamps) if draw(st.booleans()) else stamps, dtype=np.int64),
            np.array(values, dtype=np.float64), np.array(qualities, dtype=np.int64), draw(limits_st))


def model_kept(stamps, values, qualities, dead_band, min_time, max_time):
    return model_select(stamps, values, qualities, dead_band, 1000 * min_time, 1000 * max_time)[0]


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(nan_series())
def test_the_native_rule_is_the_model_of_nan_readings(case):
    stamps, values, qualities, limits = case
    assert select(stamps, values, qualities, **limits).tolist() == model_kept(stamps, values, qualities, **limits)


@pytest.mark.parametrize("seed", range(3))
def test_long_random_series_with_gaps_match_the_model(seed):
    rng = np.random.default_rng(seed)
    rows = 20_000
    stamps = np.cumsum(rng.integers(0, 2000, rows))
    values = np.round(np.cumsum(rng.normal(0, 0.3, rows)), 1)
    gaps = rng.random(rows) < 0.01
    values[gaps | np.roll(gaps, 1) | np.roll(gaps, 2)] = np.nan
    qualities = rng.choice(np.array([0, 192]), rows, p=[0.02, 0.98])
    limits = {"dead_band": 0.4, "min_time": 1.5, "max_time": 60}
    got = select(stamps, values, qualities, **limits).tolist()
    assert got == model_kept(stamps, values, qualities, **limits)
    tags = compress_tags(pd.DataFrame({"Tag": "t", "Timestamp": stamps, "Value": values, "Quality": qualities}),
                         **limits)
    assert tags.index.tolist() == got


@pytest.mark.parametrize(("values", "module_kept", "tools_kept"), [
    # The module: a NaN is never a change; a NaN first makes every difference NaN.
    ([1.0, NAN, NAN, 2.0], [0, 3], [0, 1, 3]),
    ([NAN, 1.0, 5.0, 5.0], [0], [0, 1, 2]),
    ([1.0, NAN, 1.0, NAN], [0], [0, 1, 2, 3]),
    ([INF, INF, -INF, NAN], [0, 2], [0, 2, 3]),
])
def test_nan_readings_differ_from_the_module_which_keeps_its_rule(values, module_kept, tools_kept):
    rows = len(values)
    stamps = np.arange(rows, dtype=np.int64) * 1000
    qualities = np.zeros(rows, dtype=np.int64)
    table = pd.DataFrame({"Timestamp": pd.to_datetime(stamps, unit="ms"), "Value": values, "Quality": qualities})
    points = dead_band.compress_dataframe_cython(table, dead_band=0.5)
    expected = [[int(stamps[i]), values[i], 0] for i in module_kept]
    assert [[t, "nan" if v != v else v, q] for t, v, q in points] == \
        [[t, "nan" if v != v else v, q] for t, v, q in expected]
    assert select(stamps, np.array(values), qualities, dead_band=0.5).tolist() == tools_kept


# ---- streaming equals one shot, with the new options ----

@st.composite
def chunked_series(draw):
    case = draw(nan_series())
    rows = len(case[0])
    cuts = sorted(draw(st.lists(st.integers(0, rows), max_size=10)))
    return case, cuts, draw(st.sampled_from(["s", "ms", "us", "ns"])), draw(st.booleans())


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(chunked_series())
def test_chunks_retain_what_one_select_retains_with_units_nan_and_no_quality(case):
    (stamps, values, qualities, limits), cuts, unit, with_quality = case
    if unit == "s":
        # Eighths of a second: exact as floats of seconds.
        stamps = stamps - stamps % 125
    counts = {"s": stamps / 1000, "ms": stamps, "us": stamps * 1000, "ns": stamps * 10**6}[unit]
    qualities = qualities if with_quality else None
    expected = select(counts, values, qualities, unit=unit, **limits).tolist()
    assert expected == select(stamps, values, qualities, **limits).tolist()
    compressor = Compressor(**limits)
    kept = []
    edges = [0, *cuts, len(stamps)]
    for begin, end in zip(edges[:-1], edges[1:]):
        chunk_qualities = None if qualities is None else qualities[begin:end]
        kept.extend((compressor.push(counts[begin:end], values[begin:end], chunk_qualities, unit=unit)
                     + begin).tolist())
    assert kept == expected

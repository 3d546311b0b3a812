"""The swinging-door methods of compress_frame and compress_tags, alone and after the dead band."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import compress_frame, compress_tags, error_stats, select, swinging_door

TWO_STAGES = "dead-band+swinging-door"


def frame(rows=400, seed=0, tags=None):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "Timestamp": pd.to_datetime("2024-03-01") + pd.to_timedelta(np.cumsum(rng.integers(1, 4000, rows)), unit="ms"),
        "Value": np.cumsum(rng.normal(0, 1, rows)),
        "Quality": rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.03, 0.97]),
        "Extra": rng.normal(size=rows),
    }, index=np.arange(rows) * 10)
    if tags:
        names = np.array([f"T{number}" for number in rng.integers(0, tags, rows)], dtype=object)
        names[rng.random(rows) < 0.02] = None
        table.insert(0, "Tag", names)
    return table


def milliseconds(table):
    return table["Timestamp"].to_numpy().astype("datetime64[ms]").view(np.int64)


def test_swinging_door_method_keeps_the_rows_of_swinging_door():
    table = frame()
    kept = compress_frame(table, method="swinging-door", deviation=0.8, max_time=30, variant="classic")
    positions = swinging_door(table["Timestamp"], table["Value"], table["Quality"], deviation=0.8, max_time=30,
                              variant="classic")
    pd.testing.assert_frame_equal(kept, table.iloc[positions])


@pytest.mark.parametrize("method, bound", [("swinging-door", 0.6), (TWO_STAGES, 0.6 + 2 * 0.3 * (1 + 2.0**-22))])
def test_the_reach_variant_of_tags_keeps_each_tags_rows_within_its_bound(method, bound):
    table = frame(3000, seed=3, tags=5)
    options = {"method": method, "dead_band": 0.3, "deviation": 0.6, "max_time": 40, "variant": "reach"}
    kept = compress_tags(table, workers=2, **options)
    pd.testing.assert_frame_equal(kept, per_tag(table, **options))
    one = table[table["Tag"] == "T1"]
    if method == "swinging-door":
        positions = swinging_door(one["Timestamp"], one["Value"], one["Quality"], deviation=0.6, max_time=40,
                                  variant="reach")
        pd.testing.assert_frame_equal(kept[kept["Tag"] == "T1"], one.iloc[positions])
    for tag in ("T0", "T1", "T4"):
        group = table[table["Tag"] == tag]
        assert error_stats(group, kept[kept["Tag"] == tag], method="linear", bound=bound).held


def test_polars_frames_keep_the_same_rows():
    polars = pytest.importorskip("polars")
    table = frame()
    kept = compress_frame(polars.from_pandas(table), method=TWO_STAGES, dead_band=0.2, deviation=0.5)
    assert kept["Extra"].to_list() == compress_frame(table, method=TWO_STAGES, dead_band=0.2,
                                                     deviation=0.5)["Extra"].tolist()


def test_without_the_reading_before_each_exception_no_bound_exists():
    # Dead band 1: the exceptions alone are t = 0 and t = 10, whose line
    # misses t = 9 by 9; the first stage also passes on t = 9.
    table = pd.DataFrame({"Timestamp": np.arange(11, dtype=np.int64) * 1000, "Value": [0.0] * 10 + [10.0],
                          "Quality": np.zeros(11, dtype=np.int64)})
    assert select(table["Timestamp"], table["Value"], table["Quality"], dead_band=1).tolist() == [0, 10]
    assert compress_frame(table, method=TWO_STAGES, dead_band=1, deviation=0.5).index.tolist() == [0, 9, 10]


def test_the_second_stage_walks_the_survivors_where_they_lie():
    table = frame(seed=4)
    stamps, values, qualities = milliseconds(table), table["Value"].to_numpy(), table["Quality"].to_numpy()
    exceptions = select(stamps, values, qualities, dead_band=0.7, max_time=20)
    survivors = np.unique(np.concatenate([exceptions, exceptions[1:] - 1, [len(table) - 1]]))
    on_copies = survivors[swinging_door(stamps[survivors], values[survivors], qualities[survivors], deviation=0.4,
                                        max_time=20)]
    kept = compress_frame(table, method=TWO_STAGES, dead_band=0.7, deviation=0.4, max_time=20)
    assert kept.index.tolist() == table.index[on_copies].tolist()


@settings(max_examples=300, deadline=None)
@given(st.integers(2, 300), st.integers(0, 2**32 - 1), st.sampled_from([0.1, 0.5, 2.0]),
       st.sampled_from([0.1, 0.5, 2.0]), st.sampled_from(["walk", "steps", "ramp"]))
def test_two_stages_stay_within_deviation_plus_twice_the_dead_band(rows, seed, band, deviation, shape):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(1, 5000, rows)).astype(np.int64)
    if shape == "walk":
        values = np.cumsum(rng.normal(0, 1, rows))
    elif shape == "steps":
        values = np.repeat(rng.normal(0, 3, rows // 5 + 1), 5)[:rows]
    else:
        values = np.arange(rows) * rng.uniform(-1, 1) + rng.normal(0, 0.2, rows)
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.05, 0.95])
    table = pd.DataFrame({"Timestamp": timestamps, "Value": values, "Quality": qualities})
    kept = compress_frame(table, method=TWO_STAGES, dead_band=band, deviation=deviation, max_time=60).index.to_numpy()
    assert kept[0] == 0 and kept[-1] == rows - 1
    line = np.interp(timestamps.astype(np.float64), timestamps[kept].astype(np.float64), values[kept])
    # Single-precision differences in the dead band, double rounding in the line.
    allowed = deviation + 2 * band * (1 + 2.0**-22) + 64 * 2.0**-53 * (deviation + 4 * np.abs(values).max())
    assert np.abs(line - values).max() <= allowed


def per_tag(table, **options):
    """compress_frame of each tag alone, back in input order."""
    # As objects: pandas 2.2 refuses to fill a categorical with a value that is
    # not among its categories, even where nothing is missing.
    keys = table["Tag"].astype(object).fillna("<missing>")
    parts = [compress_frame(group, **options) for _, group in table.groupby(keys, sort=False)]
    return pd.concat(parts).sort_index()


@pytest.mark.parametrize("method", ["swinging-door", TWO_STAGES])
@pytest.mark.parametrize("workers", [1, 4])
def test_every_tag_is_compressed_as_alone(method, workers):
    table = frame(3000, seed=2, tags=9)
    limits = {"T3": {"deviation": 3.0}, "T5": {"max_time": 5, "dead_band": 1.0}, "absent": {"deviation": 9.0}}
    kept = compress_tags(table, method=method, dead_band=0.3, deviation=0.6, max_time=40, limits=limits,
                         workers=workers)
    expected = []
    for tag, group in table.groupby(table["Tag"].fillna("<missing>"), sort=False):
        options = {"dead_band": 0.3, "deviation": 0.6, "max_time": 40, **limits.get(tag, {})}
        expected.append(compress_frame(group, method=method, **options))
    pd.testing.assert_frame_equal(kept, pd.concat(expected).sort_index())


def test_categorical_tags_in_blocks():
    table = frame(2000, seed=6, tags=5).dropna(subset=["Tag"]).sort_values("Tag", kind="stable").reset_index()
    table["Tag"] = table["Tag"].astype("category")
    kept = compress_tags(table, method="swinging-door", deviation=0.5)
    assert kept.index.tolist() == per_tag(table, method="swinging-door", deviation=0.5).index.tolist()


@pytest.mark.parametrize("call, options, error, message", [
    (compress_frame, {"method": "swinging"}, ValueError, "method must be one of"),
    (compress_frame, {"method": "swinging-door"}, TypeError, "needs a deviation"),
    (compress_frame, {"deviation": 0.5}, TypeError, "deviation applies to the swinging-door methods"),
    (compress_frame, {"method": TWO_STAGES, "deviation": -1}, ValueError, "deviation must be"),
    (compress_tags, {"method": "swinging-door", "deviation": 1, "limits": {"T1": {"band": 1}}}, TypeError,
     "unknown settings"),
    (compress_tags, {"method": "swinging-door", "deviation": 1, "limits": {"absent": {"deviation": 0}}},
     ValueError, "deviation of tag 'absent' must be"),
    (compress_tags, {"method": "swinging-door", "deviation": 1, "limits": {"absent": {"deviation": "0%"}}},
     ValueError, "deviation of tag 'absent' = '0%': a percentage deviation must be"),
    (compress_tags, {"method": "swinging-door", "deviation": 1, "limits": [("T1", {})]}, TypeError,
     "mapping from tag"),
])
def test_bad_method_arguments_are_refused(call, options, error, message):
    table = frame(50, tags=2 if call is compress_tags else None)
    with pytest.raises(error, match=message):
        call(table, **options)


def span(values):
    finite = values[np.isfinite(values)]
    return float(finite.max() - finite.min())


@pytest.mark.parametrize("method", ["swinging-door", TWO_STAGES])
def test_a_percentage_deviation_of_a_frame_is_that_share_of_all_its_rows_span(method):
    table = frame(seed=12)
    options = {"method": method, "dead_band": "2%", "max_time": 50}
    kept = compress_frame(table, deviation="1.5%", **options)
    pd.testing.assert_frame_equal(kept, compress_frame(table, deviation=0.015 * span(table["Value"].to_numpy()),
                                                       **options))
    assert 2 < len(kept) < len(table)


@pytest.mark.parametrize("method", ["swinging-door", TWO_STAGES])
def test_a_percentage_deviation_of_a_tag_is_that_share_of_the_tags_own_span(method):
    table = frame(2000, seed=13, tags=4)
    # One tag's values far larger: a span of the whole table would keep too few of the others.
    table.loc[table["Tag"] == "T0", "Value"] *= 100
    limits = {"T2": {"deviation": 0.3}, "T3": {"deviation": "4%"}}
    kept = compress_tags(table, method=method, dead_band=0.1, deviation="1%", limits=limits)
    expected = []
    for tag, group in table.groupby(table["Tag"].fillna("<missing>"), sort=False):
        share = {"T2": None, "T3": 0.04}.get(tag, 0.01)
        deviation = 0.3 if share is None else share * span(group["Value"].to_numpy())
        expected.append(compress_frame(group, method=method, dead_band=0.1, deviation=deviation))
    pd.testing.assert_frame_equal(kept, pd.concat(expected).sort_index())


def test_dask_tags_compute_to_the_in_memory_rows():
    dd = pytest.importorskip("dask.dataframe")
    import dask

    from dead_band_tools import dask as tools_dask

    ddf = dd.from_pandas(frame(3000, seed=8, tags=7), npartitions=4)
    with dask.config.set(scheduler="sync"):
        for deviation in (0.5, "2%"):
            options = {"method": TWO_STAGES, "dead_band": 0.2, "deviation": deviation,
                       "limits": {"T2": {"deviation": 2.0}}}
            kept = tools_dask.compress_tags(ddf, **options).compute()
            pd.testing.assert_frame_equal(kept, compress_tags(ddf.compute(), **options))
    for deviation, message in ((0, "deviation must be"), ("0%", "a percentage deviation must be")):
        with pytest.raises(ValueError, match=message):
            tools_dask.compress_tags(ddf, method="swinging-door", deviation=deviation)


def test_dask_tags_of_the_reach_variant_compute_to_the_in_memory_rows():
    dd = pytest.importorskip("dask.dataframe")
    import dask

    from dead_band_tools import dask as tools_dask

    ddf = dd.from_pandas(frame(2000, seed=9, tags=5), npartitions=3)
    options = {"method": "swinging-door", "deviation": "3%", "variant": "reach", "max_time": 60}
    with dask.config.set(scheduler="sync"):
        kept = tools_dask.compress_tags(ddf, **options).compute()
    pd.testing.assert_frame_equal(kept, compress_tags(ddf.compute(), **options))
    assert len(kept) < len(compress_tags(ddf.compute(), **{**options, "variant": "strict"}))

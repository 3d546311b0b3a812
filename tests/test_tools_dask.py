"""dead_band_tools.dask.compress_tags on a local Dask cluster: the in-memory rows."""
import dask
import numpy as np
import pandas as pd
import pytest

from support.frames import LIMITS, long_table

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dead_band_tools  # noqa: E402
from dead_band_tools import dask as tools_dask  # noqa: E402

pytestmark = pytest.mark.python_layer

# Tables of the Dask runs: twelve tags, and one row in a hundred without a tag.
TAGS, MISSING = 12, 0.01


@pytest.fixture(scope="module")
def client():
    """Two in-process workers of one thread each, closed after the module.  The scheduler's HTTP server takes
    a free port: its default one may be taken by another run on the machine."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


@pytest.mark.parametrize("partitions, buckets", [(1, None), (5, None), (5, 1), (4, 9)])
def test_distributed_run_gives_the_in_memory_rows(client, partitions, buckets):
    ddf = dd.from_pandas(long_table(tags=TAGS, rows=6000, missing=MISSING), npartitions=partitions)
    limits = {"T3": {"dead_band": 2.0}, "T5": {"max_time": 5}}
    lazy = tools_dask.compress_tags(ddf, limits=limits, buckets=buckets, **LIMITS)
    assert lazy.npartitions == ddf.npartitions
    got = client.compute(lazy).result()
    whole = ddf.compute()
    pd.testing.assert_frame_equal(got, dead_band_tools.compress_tags(whole, limits=limits, **LIMITS))
    assert 0 < len(got) < len(whole)


def test_tags_spread_over_every_partition_keep_their_row_order(client):
    # Sorted by time, every tag has rows in every partition: a tag's series
    # crosses partition boundaries and must be walked in partition order.
    df = long_table(tags=3, rows=4000, seed=1, missing=MISSING)
    ddf = dd.from_pandas(df, npartitions=8)
    got = client.compute(tools_dask.compress_tags(ddf, **LIMITS)).result()
    pd.testing.assert_frame_equal(got, dead_band_tools.compress_tags(ddf.compute(), **LIMITS))


def test_bad_limits_are_refused_before_anything_runs():
    ddf = dd.from_pandas(long_table(tags=TAGS, rows=100, missing=MISSING), npartitions=2)
    with pytest.raises(TypeError, match="unknown limits"):
        tools_dask.compress_tags(ddf, limits={"T0": {"band": 1.0}})
    with pytest.raises(ValueError, match="buckets"):
        tools_dask.compress_tags(ddf, buckets=0)
    with pytest.raises(ValueError, match="read_ahead"):
        tools_dask.compress_tags(ddf, method="swinging-door", deviation=1.0, read_ahead=0)


def test_without_quality_in_seconds_with_a_percentage_band(client):
    # Epoch seconds, no quality column, a band of 2% of each tag's span: as in memory.
    df = long_table(tags=4, rows=3000, seed=2, missing=MISSING).drop(columns="Quality")
    df["Timestamp"] = df["Timestamp"].astype("datetime64[s]").astype("int64")
    options = {"quality": None, "unit": "s", "dead_band": "2%", "max_time": "10min"}
    ddf = dd.from_pandas(df, npartitions=3)
    got = client.compute(tools_dask.compress_tags(ddf, **options)).result()
    whole = ddf.compute()
    pd.testing.assert_frame_equal(got, dead_band_tools.compress_tags(whole, **options))
    assert 0 < len(got) < len(whole)


def test_a_bad_unit_is_refused_before_anything_runs():
    ddf = dd.from_pandas(long_table(tags=TAGS, rows=100, missing=MISSING), npartitions=2)
    with pytest.raises(ValueError, match="unit must be one of"):
        tools_dask.compress_tags(ddf, unit="min")


def _uneven_partitions(seed):
    """A table cut into uneven partitions: three tags in every one, a tag found in partition 2 alone, partitions
    0 and 3 empty, one row in a hundred without a tag, and a tag "rare" in partitions 1 and 4 only: a straight
    line in 1 that a jump in 4 ends, so that 4 decides the reading that a door holds at the end of 1."""
    df = long_table(tags=3, rows=5000, seed=seed, missing=MISSING)
    cuts = [0, 0, 1200, 2600, 2600, 5000]
    parts = [df.iloc[begin:end].copy() for begin, end in zip(cuts[:-1], cuts[1:])]
    parts[2].loc[parts[2].index[::7], "Tag"] = "solo"
    for part, rows, values in [(parts[1], slice(3, None, 11), None), (parts[4], slice(5, 60, 11), 1000.0)]:
        chosen = part.index[rows]
        part.loc[chosen, "Tag"] = "rare"
        part.loc[chosen, "Value"] = np.arange(len(chosen)) * 0.01 if values is None else values
        part.loc[chosen, "Quality"] = 192
    return parts


# Each method and variant, with a tag's own limits; and per-tag limits with a percentage, tz and unit options.
METHOD_CASES = [
    ({"method": "dead-band", "limits": {"T1": {"dead_band": 1.5}, "solo": {"max_time": 2}}, **LIMITS}, None),
    ({"method": "dead-band", "dead_band": "3%", "limits": {"T0": {"dead_band": 0.2}}, "tz": "Europe/Berlin"}, None),
    ({"method": "dead-band", "quality": None, "max_time": "20s"}, 3),
    ({"method": "swinging-door", "deviation": 0.5, "limits": {"T2": {"deviation": 2.0}}, "max_time": 60}, None),
    ({"method": "swinging-door", "deviation": 0.3, "variant": "classic", "min_time": 2, "quality": None}, 2),
    ({"method": "swinging-door", "deviation": "4%", "variant": "reach", "limits": {"solo": {"deviation": 1.0}},
      "tz": "Europe/Berlin"}, None),
    ({"method": "dead-band+swinging-door", "deviation": "5%", "dead_band": 0.1, "variant": "classic"}, 2),
    ({"method": "dead-band+swinging-door", "deviation": 0.4, "dead_band": "2%", "variant": "reach",
      "min_time": 3, "max_time": "2min"}, 3),
]


@pytest.fixture(scope="module")
def process_client():
    """Two worker processes of one thread each, on free ports, closed after the module."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  scheduler_port=0) as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


@pytest.mark.parametrize("options, buckets", METHOD_CASES)
def test_worker_processes_give_the_in_memory_rows_of_each_method(process_client, options, buckets):
    parts = _uneven_partitions(seed=3)
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)
    # One partition read ahead of the chains at most: every read waits for a chain task.
    lazy = tools_dask.compress_tags(ddf, buckets=buckets, read_ahead=1, **options)
    got = process_client.compute(lazy).result()
    # The table as Dask gives it (it may give the text columns its own string dtype).
    whole = process_client.compute(ddf).result()
    expected = dead_band_tools.compress_tags(whole, **options)
    pd.testing.assert_frame_equal(got, expected)
    assert 0 < len(got) < len(whole)
    assert {"solo", "rare"} <= set(got["Tag"])
    # Each input partition holds its own retained rows, the empty ones none.
    sizes = process_client.compute(lazy.map_partitions(len)).result().tolist()
    assert sizes == [int(expected.index.isin(part.index).sum()) for part in parts]
    assert sizes[0] == sizes[3] == 0


@pytest.mark.parametrize("variant", ["strict", "classic", "reach"])
@pytest.mark.parametrize("method", ["swinging-door", "dead-band+swinging-door"])
def test_a_held_reading_is_kept_in_its_partition_when_a_later_one_decides_it(process_client, method, variant):
    # The door holds the last reading of "rare" in partition 1; the jump in partition 4 keeps it.
    parts = _uneven_partitions(seed=6)
    held = parts[1].index[parts[1]["Tag"] == "rare"][-1]
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)
    options = {"method": method, "deviation": 0.5, "dead_band": 0.001, "variant": variant, "max_time": "1h"}
    lazy = tools_dask.compress_tags(ddf, buckets=2, **options)
    got = process_client.compute(lazy).result()
    expected = dead_band_tools.compress_tags(process_client.compute(ddf).result(), **options)
    pd.testing.assert_frame_equal(got, expected)
    assert held in got.index
    assert process_client.compute(lazy.partitions[1]).result().index.isin([held]).any()


def test_a_missing_reading_carried_into_a_partition_without_any(process_client):
    # Nullable values: each tag's last rows in partition 1 are NA, partition 2 has none, so the NA carried
    # over must stay a missing reading where the next partition's values have no NA mask.
    parts = [part for part in _uneven_partitions(seed=4) if len(part)]
    for part in parts:
        part["Value"] = part["Value"].astype("Float64")
    tail = parts[0].groupby("Tag").tail(3).index
    parts[0].loc[tail, "Value"] = pd.NA
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)
    got = process_client.compute(tools_dask.compress_tags(ddf, **LIMITS)).result()
    expected = dead_band_tools.compress_tags(process_client.compute(ddf).result(), **LIMITS)
    pd.testing.assert_frame_equal(got, expected)
    assert got["Value"].isna().any()


def test_written_to_parquet_by_the_workers_the_rows_are_the_in_memory_ones(process_client, tmp_path):
    parts = _uneven_partitions(seed=5)
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)
    options = {"limits": {"solo": {"dead_band": 0.0}}, **LIMITS}
    tools_dask.compress_tags(ddf, buckets=2, **options).to_parquet(tmp_path / "kept")
    got = dd.read_parquet(tmp_path / "kept").compute()
    # Parquet brings the tags back as pandas' own string dtype.
    pd.testing.assert_frame_equal(got, dead_band_tools.compress_tags(pd.concat(parts), **options),
                                  check_dtype=False, check_index_type=False)
    assert len(got) > 0


@pytest.mark.parametrize("method", ["dead-band", "swinging-door", "dead-band+swinging-door"])
def test_text_qualities_compare_alike_across_partitions(process_client, method):
    # A flat series whose quality turns bad at the first row of partition 1: each partition alone codes its
    # labels from 0 ("good" in partition 0, "bad" in partition 1), yet the change must keep that row.
    stamps = pd.date_range("2024-01-01", periods=8, freq="s")
    qualities = ["good", "bad", "good", "good", "bad", "bad", "bad", "bad"]
    df = pd.DataFrame({"Tag": "A", "Timestamp": stamps, "Value": 1.0, "Quality": qualities})
    parts = [df.iloc[:4], df.iloc[4:]]
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=df.iloc[:0], verify_meta=False)
    options = {"method": method, "dead_band": 0.5, "max_time": "1h"}
    if method != "dead-band":
        options["deviation"] = 0.5
    got = process_client.compute(tools_dask.compress_tags(ddf, **options)).result()
    expected = dead_band_tools.compress_tags(process_client.compute(ddf).result(), **options)
    assert 4 in expected.index
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("reader", [
    {},
    {"arrow_to_pandas": {"self_destruct": True, "split_blocks": True}},
    {"arrow_to_pandas": {"self_destruct": True, "split_blocks": True}, "columns": ["Tag", "Timestamp", "Value",
                                                                                   "Quality"]},
])
def test_parquet_row_groups_read_as_the_recipe_reads_them_give_the_in_memory_rows(process_client, tmp_path,
                                                                                   reader):
    # Converted column by column, each Arrow column freed as it goes: the frames hold a block a column.
    table = long_table(tags=TAGS, rows=5000, seed=11, missing=MISSING)
    table.to_parquet(tmp_path / "tags.parquet", index=False, row_group_size=900)
    ddf = dd.read_parquet(tmp_path / "tags.parquet", split_row_groups=True, **reader)
    assert ddf.npartitions == 6
    got = process_client.compute(tools_dask.compress_tags(ddf, **LIMITS)).result()
    whole = process_client.compute(ddf).result()
    pd.testing.assert_frame_equal(got, dead_band_tools.compress_tags(whole, **LIMITS))
    assert 0 < len(got) < len(whole)

"""compress_frame and compress_tags: retained rows of tables, one series or many tags."""
import numpy as np
import pandas as pd
import pytest

from dead_band_tools import _frames, _native, compress_frame, compress_tags, select
from support.frames import LIMITS, long_table


def per_tag_expected(df, by="Tag", limits=None, **defaults):
    """Each tag's rows compressed alone by compress_frame, put back in input order."""
    positions = []
    for tag, rows in df.groupby(by, sort=False, dropna=False, observed=True).indices.items():
        spec = dict(defaults, **(limits or {}).get(tag, {}))
        kept = compress_frame(df.iloc[rows], **spec)
        positions.extend(rows[df.iloc[rows].index.get_indexer(kept.index)])
    return df.iloc[np.sort(np.array(positions, dtype=np.int64))]


# ---- compress_frame ----

def test_compress_frame_keeps_columns_dtypes_index_and_leaves_the_table_alone():
    df = long_table(tags=1)
    before = df.copy(deep=True)
    kept = compress_frame(df, **LIMITS)
    pd.testing.assert_frame_equal(df, before)
    expected = select(df["Timestamp"], df["Value"], df["Quality"], **LIMITS)
    pd.testing.assert_frame_equal(kept, df.iloc[expected])
    assert list(kept.dtypes) == list(df.dtypes)
    assert 0 < len(kept) < len(df)


def test_compress_frame_with_other_column_names():
    df = long_table(tags=1).rename(columns={"Timestamp": "time", "Value": "v", "Quality": "q"})
    kept = compress_frame(df, timestamp="time", value="v", quality="q", **LIMITS)
    assert kept.index.tolist() == df.index[select(df["time"], df["v"], df["q"], **LIMITS)].tolist()


def test_compress_frame_on_polars_gives_the_pandas_rows():
    pl = pytest.importorskip("polars")
    df = long_table(tags=1)
    frame = pl.from_pandas(df.reset_index())
    kept = compress_frame(frame, **LIMITS)
    assert isinstance(kept, pl.DataFrame) and kept.schema == frame.schema
    assert kept["reading"].to_list() == compress_frame(df, **LIMITS).index.tolist()


def test_compress_frame_with_tz_aware_timestamps_matches_utc():
    df = long_table(tags=1)
    aware = df.assign(Timestamp=df["Timestamp"].dt.tz_localize("UTC").dt.tz_convert("Australia/Sydney"))
    pd.testing.assert_index_equal(compress_frame(aware, **LIMITS).index, compress_frame(df, **LIMITS).index)


def test_compress_frame_refuses_other_tables():
    df = long_table(tags=1)
    with pytest.raises(TypeError, match="pandas or polars DataFrame"):
        compress_frame({name: df[name] for name in df.columns})


# ---- compress_tags ----

@pytest.fixture(autouse=True)
def small_batches(monkeypatch):
    """Batches of a few rows, so that the small tables here are cut across threads too."""
    monkeypatch.setattr(_frames, "_MIN_BATCH_ROWS", 64)


class CountedPool(_frames.ThreadPoolExecutor):
    started = 0

    def __init__(self, *args, **kwargs):
        CountedPool.started += 1
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize("layout, batch_rows, workers, pools", [
    ("blocks", 64, 4, 1),         # 4000 rows of 9 tags in blocks: cut across threads
    ("blocks", 64, 1, 0),         # one worker: one pass
    ("blocks", 2001, 16, 0),      # fewer than two batches' worth of rows: one pass
    ("blocks", 2000, 16, 1),      # two batches
    ("interleaved", 64, 16, 0),   # tags taking turns: one pass, no threads tried
])
def test_tags_are_cut_across_threads_only_where_it_pays(monkeypatch, layout, batch_rows, workers, pools):
    df = long_table(tags=9, rows=4000, seed=1)
    if layout == "blocks":
        df = df.sort_values("Tag", kind="stable")
    monkeypatch.setattr(_frames, "_MIN_BATCH_ROWS", batch_rows)
    monkeypatch.setattr(_frames, "ThreadPoolExecutor", CountedPool)
    CountedPool.started = 0
    got = compress_tags(df, workers=workers, **LIMITS)
    assert CountedPool.started == pools
    pd.testing.assert_frame_equal(got, per_tag_expected(df, **LIMITS))


@pytest.fixture(params=["interleaved", "blocks", "hourly blocks", "blocks, category", "interleaved, category"])
def tag_table(request):
    df = long_table(tags=9, rows=4000, seed=1)
    if request.param.startswith("blocks"):
        df = df.sort_values("Tag", kind="stable")
    if request.param == "hourly blocks":
        # Appended export by export, each sorted by tag: every tag has one
        # block per hour, so a tag's series runs across several blocks.
        hour = df["Timestamp"].dt.floor("h")
        assert hour.nunique() > 1
        df = df.assign(hour=hour).sort_values(["hour", "Tag"], kind="stable").drop(columns="hour")
    if "category" in request.param:
        # Unused categories and categories out of order of appearance.
        df = df.astype({"Tag": pd.CategoricalDtype(["unused", *sorted(df["Tag"].unique(), reverse=True)])})
    return df


@pytest.mark.parametrize("workers", [1, 2, 5, None])
def test_compress_tags_equals_each_tag_compressed_alone_in_input_order(tag_table, workers):
    before = tag_table.copy(deep=True)
    got = compress_tags(tag_table, workers=workers, **LIMITS)
    pd.testing.assert_frame_equal(got, per_tag_expected(tag_table, **LIMITS))
    pd.testing.assert_frame_equal(tag_table, before)


@pytest.mark.parametrize("codes, pieces", [
    # Tags taking turns, though the codes at the marks 0, 1333, 2666, 3999 rise.
    (np.tile(np.arange(10), 400), []),
    (np.repeat(np.arange(10), 400), [(0, 1600, 0, 4), (1600, 2800, 4, 7), (2800, 4000, 7, 10)]),
])
def test_pieces_of_tag_blocks_are_tried_only_where_the_codes_rise(codes, pieces):
    assert _frames._block_batches(codes.astype(np.int64), 3) == pieces


def test_many_small_tags_in_blocks_cut_across_threads():
    df = long_table(tags=500, rows=20_000, seed=2).sort_values(["Tag", "Timestamp"], kind="stable")
    one = compress_tags(df, workers=1, **LIMITS)
    pd.testing.assert_frame_equal(compress_tags(df, workers=16, **LIMITS), one)
    pd.testing.assert_frame_equal(one, per_tag_expected(df, **LIMITS))


def test_the_native_walk_gives_up_on_a_guess_of_blocks_that_fails():
    # Rows of tags 0 and 1 taking turns: a piece meant for blocks must not
    # be walked as if each tag's rows came together.
    stamps = np.arange(4, dtype=np.int64) * 1000
    # No NA masks.
    columns = (stamps, np.zeros(4), np.zeros(4, dtype=np.int64), None, None, np.array([0, 1, 0, 1], dtype=np.int64))
    limits = [(0.5, 0, 3_600_000)] * 2
    assert _native.select_coded(*columns, 0, limits, None, 0, 4, True) is None
    assert list(memoryview(_native.select_coded(*columns, 0, limits, None, 0, 4, False))) == [0, 1]


def test_one_tag_dominating_the_table():
    rng = np.random.default_rng(3)
    tags = np.where(rng.random(5000) < 0.98, "big", "small")
    df = long_table(rows=5000, seed=3).assign(Tag=np.sort(tags))
    pd.testing.assert_frame_equal(compress_tags(df, workers=8, **LIMITS), per_tag_expected(df, **LIMITS))


@pytest.mark.parametrize("tag_values", [
    [3, 1, 2],
    [1.5, np.nan, 2.5],
    ["a", None, "b"],
    [pd.Timestamp("2024-01-01"), pd.Timestamp("2023-01-01")],
])
def test_tags_of_other_types_and_missing_tags(tag_values):
    df = long_table(rows=1500, seed=4, tag_values=tag_values)
    df["Tag"] = pd.Series(list(df["Tag"]), index=df.index).infer_objects()
    got = compress_tags(df, workers=3, **LIMITS)
    pd.testing.assert_frame_equal(got, per_tag_expected(df, **LIMITS))


@pytest.mark.parametrize("categories, width", [(126, np.int8), (127, np.int16), (32_767, np.int32)])
@pytest.mark.parametrize("layout", ["interleaved", "blocks"])
def test_categorical_tags_at_the_edge_of_their_code_width_with_missing_tags(categories, width, layout):
    # Missing tags get the code one past the last category: it must fit the
    # codes' own width, and the table's codes must stay as they were.
    names = [f"T{number}" for number in range(categories)]
    df = long_table(rows=6000, seed=8, tag_values=names[-40:], missing=0.05)
    if layout == "blocks":
        df = df.sort_values("Tag", kind="stable", na_position="first")
    tags = df["Tag"].astype(pd.CategoricalDtype(names))
    assert tags.cat.codes.dtype == width
    before = tags.cat.codes.to_numpy().copy()
    coded = df.assign(Tag=tags)
    expected = per_tag_expected(df, **LIMITS)
    pd.testing.assert_frame_equal(compress_tags(coded, workers=3, **LIMITS), coded.loc[expected.index])
    np.testing.assert_array_equal(tags.cat.codes.to_numpy(), before)


@pytest.mark.parametrize("method, options", [("dead-band", LIMITS), ("swinging-door", {"deviation": 0.5})])
@pytest.mark.parametrize("categories", [127, 128, 202, 40_000])
def test_categorical_codes_narrower_than_their_categories_with_missing_tags(method, options, categories):
    # set_categories(rename=True) keeps the int8 codes of the few categories
    # before it: the missing tags' code, one past the last category, must
    # widen them, not wrap around.
    df = long_table(rows=3000, seed=12, tag_values=["a", "b", "c"], missing=0.1)
    plain = df["Tag"].astype("category")
    renamed = plain.cat.set_categories([f"c{number}" for number in range(categories)], rename=True)
    assert renamed.cat.codes.dtype == np.int8
    before = renamed.cat.codes.to_numpy().copy()
    got = compress_tags(df.assign(Tag=renamed), method=method, workers=2, **options)
    assert got.index.tolist() == compress_tags(df.assign(Tag=plain), method=method, workers=2, **options).index.tolist()
    np.testing.assert_array_equal(renamed.cat.codes.to_numpy(), before)


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, ">i8"])
def test_the_native_walk_reads_signed_codes_of_every_width_in_place(dtype):
    rng = np.random.default_rng(9)
    rows = 5000
    columns = (np.cumsum(rng.integers(0, 3000, rows)), rng.normal(0, 1, rows).cumsum(),
               np.zeros(rows, dtype=np.int64), None, None)
    codes = rng.integers(0, 3, rows)
    limits = [(0.5, 0, 3_600_000), (0.1, 0, 60_000), (2.0, 1000, 3_600_000)]
    expected = list(memoryview(_native.select_coded(*columns, codes.astype(np.int64), 0, limits, None, 0, rows,
                                                    False)))
    if dtype == ">i8":
        with pytest.raises(TypeError, match="signed integers in this machine's byte order"):
            _native.select_coded(*columns, codes.astype(dtype), 0, limits, None, 0, rows, False)
        return
    narrow = codes.astype(dtype)
    assert list(memoryview(_native.select_coded(*columns, narrow, 0, limits, None, 0, rows, False))) == expected
    # Every second element of a wider array: the stride is the codes' own.
    strided = np.repeat(narrow, 2)[::2]
    assert list(memoryview(_native.select_coded(*columns, strided, 0, limits, None, 0, rows, False))) == expected
    narrow[7] = 3
    with pytest.raises(IndexError, match="code 3 at row 7 names no series"):
        _native.select_coded(*columns, narrow, 0, limits, None, 0, rows, False)


@pytest.mark.parametrize("dtype", [np.uint8, np.float64, np.bool_])
def test_the_native_walk_refuses_codes_that_are_not_signed_integers(dtype):
    columns = (np.arange(3, dtype=np.int64), np.zeros(3), np.zeros(3, dtype=np.int64), None, None)
    with pytest.raises(TypeError, match="codes"):
        _native.select_coded(*columns, np.zeros(3, dtype=dtype), 0, [(0.5, 0, 1000)], None, 0, 3, False)


def test_missing_tags_form_one_series_of_their_own():
    df = pd.DataFrame({"Tag": ["a", None, np.nan, "a"],
                       "Timestamp": np.array([0, 0, 500, 500], dtype=np.int64),
                       "Value": [1.0, 1.0, 9.0, 9.0], "Quality": np.zeros(4, dtype=np.int64)})
    # None and NaN share a series: the NaN row is 500 ms after the None row, within min_time.
    assert compress_tags(df, min_time=1).index.tolist() == [0, 1]


def test_per_tag_limits_override_the_keyword_defaults():
    df = long_table(tags=4, rows=3000, seed=5)
    limits = {"T0": {"dead_band": 2.5}, "T1": {"max_time": 1, "min_time": 0}, "T9 absent": {"dead_band": 0.0}}
    got = compress_tags(df, limits=limits, workers=2, **LIMITS)
    pd.testing.assert_frame_equal(got, per_tag_expected(df, limits=limits, **LIMITS))
    plain = compress_tags(df, **LIMITS)
    for tag in ("T0", "T1"):
        assert (got["Tag"] == tag).sum() != (plain["Tag"] == tag).sum()
    for tag in ("T2", "T3"):
        assert got.index[got["Tag"] == tag].tolist() == plain.index[plain["Tag"] == tag].tolist()


@pytest.mark.parametrize("limits, changes", [
    ({}, False),
    ({"T9 absent": {"dead_band": 0.0}}, False),
    ({"T1": {"dead_band": 2.5}, "T4": {"min_time": 0, "max_time": 5}}, True),
    # A tag's own percentage band beside a band in value units for the others.
    ({"T2": {"dead_band": "15%"}}, True),
    # A percentage for every tag, the named ones with limits of their own.
    ({"T0": {"dead_band": 0.4}, "T3": {"max_time": 5}, "T5": {"dead_band": "1%"}}, True),
])
@pytest.mark.parametrize("dtype", [object, "category", "str"])
@pytest.mark.parametrize("missing", [0.0, 0.05])
def test_limits_of_some_tags_only_over_shared_defaults(limits, changes, dtype, missing):
    # Tags of different scales, so that a percentage band differs per tag.
    df = long_table(tags=6, rows=4000, seed=13, missing=missing)
    scale = df["Tag"].map({f"T{number}": 0.5 + number for number in range(6)}).fillna(3.0)
    df = df.assign(Value=df["Value"] * scale)
    coded = df.assign(Tag=df["Tag"].astype(dtype))
    defaults = dict(LIMITS, dead_band="4%") if "T0" in limits else LIMITS
    got = compress_tags(coded, limits=limits, workers=2, **defaults)
    # Grouped by the plain tags: a categorical's groups would leave the missing tags out.
    pd.testing.assert_frame_equal(got, coded.loc[per_tag_expected(df, limits=limits, **defaults).index])
    plain = compress_tags(coded, **defaults)
    assert got.index.equals(plain.index) is not changes


def test_per_tag_limits_for_int_tags_and_numpy_limits():
    df = long_table(rows=2000, seed=6, tag_values=[10, 20])
    df["Tag"] = df["Tag"].astype(np.int64)
    limits = {10: {"dead_band": np.float64(3.0)}}
    pd.testing.assert_frame_equal(compress_tags(df, limits=limits, **LIMITS),
                                  per_tag_expected(df, limits={10: {"dead_band": 3.0}}, **LIMITS))


def test_compress_tags_on_an_empty_table_and_other_column_names():
    df = long_table(rows=600, seed=7).rename(columns={"Tag": "sensor", "Timestamp": "t"})
    got = compress_tags(df, by="sensor", timestamp="t", workers=4, **LIMITS)
    assert len(got) > 0 and set(got["sensor"]) == set(df["sensor"])
    empty = compress_tags(df.iloc[:0], by="sensor", timestamp="t", workers=4)
    pd.testing.assert_frame_equal(empty, df.iloc[:0])


def test_compress_tags_on_polars():
    pl = pytest.importorskip("polars")
    df = long_table(tags=5, rows=2000, seed=8)
    frame = pl.from_pandas(df.reset_index())
    kept = compress_tags(frame, workers=3, **LIMITS)
    assert kept["reading"].to_list() == compress_tags(df, **LIMITS).index.tolist()


@pytest.mark.parametrize("arguments, error, message", [
    ({"limits": [("T0", {"dead_band": 1.0})]}, TypeError, "mapping from tag"),
    ({"limits": {"T0": 1.0}}, TypeError, "limits for tag 'T0' must be a mapping"),
    ({"limits": {"T0": {"deadband": 1.0}}}, TypeError, "unknown limits"),
    ({"limits": {"absent": {"max_time": "soon"}}}, ValueError, "max_time of tag 'absent'"),
    ({"dead_band": None}, TypeError, "dead_band"),
    ({"workers": 0}, ValueError, "at least 1"),
    ({"workers": 2.0}, TypeError, "integer"),
])
def test_compress_tags_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        compress_tags(long_table(tags=3, rows=50), **arguments)


@pytest.mark.parametrize("workers", [1, 4])
def test_bad_rows_are_reported_from_any_thread(workers):
    df = long_table(tags=3, rows=300, seed=9).sort_values("Tag", kind="stable")
    df = df.astype({"Timestamp": "datetime64[ns]"})
    df.iloc[250, df.columns.get_loc("Timestamp")] = pd.NaT
    with pytest.raises(ValueError, match="NaT at row 250"):
        compress_tags(df, workers=workers)

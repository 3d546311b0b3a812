"""reconstruct and error_stats: the series that kept rows stand for, and its error."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

import dead_band
from dead_band_tools import compress_frame, error_stats, reconstruct
from dead_band_tools.cli.demo import demo_data_path

# Kept rows with a repeated time (a step at 20) and a NaN gap at 40.
KEPT = pd.DataFrame({"Timestamp": np.array([0, 10, 20, 20, 40, 60], dtype=np.int64),
                     "Value": [1.0, 2.0, 3.0, 5.0, math.nan, 7.0],
                     "Quality": np.zeros(6, dtype=np.int64)})
AT = np.array([-1, 0, 5, 10, 15, 20, 30, 40, 50, 60, 70], dtype=np.int64)
NAN = math.nan


@pytest.mark.parametrize(("method", "expected"), [
    ("hold", [NAN, 1.0, 1.0, 2.0, 2.0, 5.0, 5.0, NAN, NAN, 7.0, 7.0]),
    # Between 20 and 40 the line runs to a NaN: the gap reaches back to 20.
    ("linear", [NAN, 1.0, 1.5, 2.0, 2.5, 5.0, NAN, NAN, NAN, 7.0, 7.0]),
])
def test_reconstruct_at_kept_times_between_them_before_and_after(method, expected):
    np.testing.assert_array_equal(reconstruct(KEPT, AT, method=method), np.array(expected))


def test_reconstruct_reads_the_lists_of_the_module():
    df = pd.DataFrame({"Timestamp": pd.to_datetime(["2024-01-01 00:00:00", "2024-01-01 00:00:10"]),
                       "Value": [1.0, 3.0], "Quality": np.array([0, 0], dtype=np.int64)})
    points = dead_band.compress_dataframe_cython(df, dead_band=0.5)
    at = np.array([points[0][0] + 5000, points[1][0] + 1], dtype=np.int64)
    np.testing.assert_array_equal(reconstruct(points, at, method="linear"), [2.0, 3.0])


@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Berlin"])
def test_reconstruct_on_datetimes_of_other_units_and_zones(zone):
    stamps = pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).as_unit("s")
    kept = pd.DataFrame({"Time": stamps if zone is None else stamps.tz_localize(zone), "Reading": [0.0, 24.0]})
    at = pd.date_range("2024-01-01", periods=3, freq="6h").as_unit("ns")
    if zone is not None:
        # The same instants, written in another zone.
        at = at.tz_localize(zone).tz_convert("America/New_York")
    rebuilt = reconstruct(kept, at, method="linear", timestamp="Time", value="Reading")
    np.testing.assert_array_equal(rebuilt, [0.0, 6.0, 12.0])


@pytest.mark.parametrize(("kept", "at", "error", "message"), [
    (KEPT, pd.date_range("2024-01-01", periods=2), TypeError, "kind of the kept column"),
    (KEPT.assign(Timestamp=pd.to_datetime(KEPT["Timestamp"], unit="ms")), [1, 2], TypeError, "kind of the kept"),
    (KEPT.assign(Timestamp=pd.to_datetime(KEPT["Timestamp"], unit="ms", utc=True)),
     pd.date_range("2024-01-01", periods=2), TypeError, "both be tz-aware or both naive"),
    (KEPT.iloc[::-1], AT, ValueError, "in time order; row 1 lies before row 0"),
    (KEPT.drop(columns="Value"), AT, KeyError, "'Value'"),
    ([[0, 1.0]], AT, TypeError, "list of \\[timestamp_ms, value, quality\\]"),
    (KEPT.assign(Timestamp=KEPT["Timestamp"].astype(np.float64)), AT, TypeError, "epoch milliseconds or datetime64"),
])
def test_reconstruct_refuses(kept, at, error, message):
    with pytest.raises(error, match=message):
        reconstruct(kept, at)


# Kept rows in seconds, the second beyond 2262, the end of datetime64[ns]:
# cast to ns unchecked it would wrap to about 2015.
FAR_KEPT = pd.DataFrame({"Timestamp": np.array(["2000-01-01", "2600-01-01"], dtype="datetime64[s]"),
                         "Value": [0.0, 600.0]})
WHOLE_SECONDS = np.array(["2000-01-01", "2020-01-01", "2262-04-11"], dtype="datetime64[ns]")


def share_of_far_span(day):
    """Where `day` lies between the two far kept rows, by the calendar's days."""
    return (day - datetime.date(2000, 1, 1)).days / (datetime.date(2600, 1, 1) - datetime.date(2000, 1, 1)).days


@pytest.mark.parametrize(("method", "expected"), [
    ("hold", [0.0, 0.0, 0.0]),
    ("linear", [0.0, 600 * share_of_far_span(datetime.date(2020, 1, 1)),
                600 * share_of_far_span(datetime.date(2262, 4, 11))]),
])
def test_reconstruct_at_times_of_a_finer_unit_than_kept_rows_beyond_its_range(method, expected):
    np.testing.assert_allclose(reconstruct(FAR_KEPT, WHOLE_SECONDS, method=method), expected, rtol=1e-12)


def test_error_stats_of_readings_beyond_the_range_of_the_kept_rows_unit():
    original = pd.DataFrame({"Timestamp": np.array(["2000-01-01", "2100-01-01", "2600-01-01"], dtype="datetime64[s]"),
                             "Value": [0.0, 7.0, 600.0]})
    kept = original.iloc[:2].astype({"Timestamp": "datetime64[ns]"})
    # The reading of 2600 is held from the kept row of 2100.
    stats = error_stats(original, kept)
    assert (stats.max, stats.row, stats.compared) == (593.0, 2, 3)


@pytest.mark.parametrize(("call", "message"), [
    (lambda: reconstruct(FAR_KEPT, WHOLE_SECONDS + np.timedelta64(1, "ns")),
     "kept column 'Timestamp': 2600-01-01T00:00:00 at row 1 is beyond the range of datetime64\\[ns\\]"),
    (lambda: error_stats(FAR_KEPT, FAR_KEPT.iloc[:1].astype({"Timestamp": "datetime64[ns]"}).assign(
        Timestamp=lambda kept: kept["Timestamp"] + np.timedelta64(1, "ns"))),
     "original column 'Timestamp': 2600-01-01T00:00:00 at row 1 is beyond the range of datetime64\\[ns\\]"),
])
def test_times_that_no_unit_holds_both_exactly_are_refused_naming_the_column(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_reconstruct_refuses_an_unknown_method():
    with pytest.raises(ValueError, match="method must be one of \\['hold', 'linear'\\], got 'spline'"):
        reconstruct(KEPT, AT, method="spline")


@pytest.fixture
def wave():
    steps = np.arange(400)
    return pd.DataFrame({"Timestamp": steps * 1000, "Value": np.sin(steps / 9.0) * 3,
                         "Quality": np.zeros(400, dtype=np.int64)})


@pytest.mark.parametrize("band", [0.01, 0.3, 1.0])
def test_the_hold_error_of_compressed_rows_stays_within_the_band(wave, band):
    kept = compress_frame(wave, dead_band=band, max_time=float("inf"))
    stats = error_stats(wave, kept)
    # The band bounds the difference rounded to single precision.
    assert 0 < stats.max <= band * (1 + 2.0**-23)
    assert stats.compared == len(wave) and stats.skipped == 0
    assert stats.mean <= stats.rms <= stats.max


def test_error_stats_by_hand():
    original = pd.DataFrame({"Timestamp": [0, 10, 20, 30, 40], "Value": [0.0, 1.0, NAN, 4.0, 2.0]})
    kept = original.iloc[[0, 3]]
    hold = error_stats(original, kept)
    # Errors 0, 1, (NaN reading), 0, 2.
    assert (hold.max, hold.mean, hold.rms, hold.row, hold.compared, hold.skipped) == (
        2.0, 0.75, math.sqrt(5 / 4), 4, 4, 1)
    linear = error_stats(original, kept, method="linear")
    # The line from (0, 0) to (30, 4) gives 4/3 at 10: errors 0, 1/3, 0, 2.
    assert linear.max == 2.0 and linear.row == 4 and linear.mean == pytest.approx((1 / 3 + 2) / 4)


def test_error_stats_with_nothing_to_compare():
    original = pd.DataFrame({"Timestamp": [0, 10], "Value": [NAN, NAN]})
    stats = error_stats(original, original.iloc[:1])
    assert math.isnan(stats.max) and stats.row is None and (stats.compared, stats.skipped) == (0, 2)


def test_error_stats_reads_nullable_values():
    original = pd.DataFrame({"Timestamp": [0, 10, 20], "Value": pd.array([1, None, 3], dtype="Int64")})
    stats = error_stats(original, original.iloc[[0]])
    assert (stats.max, stats.row, stats.compared, stats.skipped) == (2.0, 2, 2, 1)


def test_error_stats_counts_the_readings_beyond_a_bound():
    original = pd.DataFrame({"Timestamp": [0, 10, 20, 30, 40], "Value": [0.0, 1.0, NAN, 4.0, 2.0]})
    kept = original.iloc[[0, 3]]
    # Step-hold errors 0, 1, (NaN reading), 0, 2.
    assert [(stats.beyond, stats.held) for stats in (error_stats(original, kept, bound=bound)
                                                     for bound in (0.5, 1, 2))] == [(2, False), (1, False),
                                                                                    (0, True)]
    unbounded = error_stats(original, kept)
    assert (unbounded.bound, unbounded.beyond, unbounded.held) == (None, None, None)
    nothing = error_stats(original.iloc[[2]], kept, bound=0)
    assert (nothing.compared, nothing.beyond, nothing.held) == (0, 0, True)


@pytest.mark.parametrize(("bound", "error", "message"), [
    (-1.0, ValueError, "0 or more"), (NAN, ValueError, "0 or more"), ("1", TypeError, "number of value units"),
])
def test_error_stats_refuses_a_bad_bound(bound, error, message):
    original = pd.DataFrame({"Timestamp": [0, 10], "Value": [0.0, 1.0]})
    with pytest.raises(error, match=message):
        error_stats(original, original, bound=bound)


@pytest.fixture(scope="module", params=["before", "after"])
def sample(request):
    """The demo's sample before and after its clock steps back an hour (a reconstruction needs time order)."""
    table = pd.read_csv(demo_data_path(), parse_dates=["Timestamp"])
    table["Timestamp"] = table["Timestamp"].astype("datetime64[ms]")
    [step] = np.flatnonzero(np.diff(table["Timestamp"].to_numpy()) < np.timedelta64(0, "ms")) + 1
    return table.iloc[:step] if request.param == "before" else table.iloc[step:]


@pytest.mark.parametrize(("variant", "deviation", "within", "beyond"), [
    ("strict", 1.0, 1.0, None), ("strict", 3.0, 3.0, None),
    # The classic door test only bounds the line by twice the deviation.
    ("classic", 1.0, 2.0, 1.0),
])
def test_the_linear_reconstruction_of_the_swinging_door_holds_its_bound_on_the_sample(sample, variant, deviation,
                                                                                       within, beyond):
    kept = compress_frame(sample, method="swinging-door", deviation=deviation, variant=variant,
                          max_time=float("inf"))
    stats = error_stats(sample, kept, method="linear", bound=within)
    assert stats.held and stats.max <= within
    assert stats.compared + stats.skipped == len(sample) and len(kept) < len(sample) / 2
    # At its own times a kept row is reconstructed as itself.
    np.testing.assert_array_equal(reconstruct(kept, kept["Timestamp"], method="linear"), kept["Value"].to_numpy())
    if beyond is not None:
        assert not error_stats(sample, kept, method="linear", bound=beyond).held
    # Held step-wise the same rows miss the readings by more than the deviation.
    assert not error_stats(sample, kept, method="hold", bound=deviation).held


def _tag_table(case, rng):
    """A long table of several tags, shaped as `case` names, with the kept rows of compress_tags."""
    rows = 60
    tags = np.array(["b", "a", "c"], dtype=object)[rng.integers(0, 3, rows)]
    if case == "one-row tags":
        tags[[7, 30]] = ["solo", "lone"]
    elif case == "blocks in any order":
        tags = np.sort(tags)[::-1].copy()
    elif case == "missing tags":
        tags[rng.choice(rows, 9, replace=False)] = None
    elif case == "integer tags":
        tags = rng.integers(100, 104, rows)
    values = rng.normal(0.0, 1.0, rows).round(2)
    if case == "NaN readings":
        values[rng.choice(rows, 8, replace=False)] = NAN
    table = pd.DataFrame({"Tag": tags, "Timestamp": np.arange(rows, dtype=np.int64) * 10, "Value": values,
                          "Quality": np.zeros(rows, dtype=np.int64)})
    if case == "categorical tags":
        table["Tag"] = table["Tag"].astype("category")
    from dead_band_tools import compress_tags

    return table, compress_tags(table, dead_band=0.6)


TAG_CASES = ["interleaved", "one-row tags", "blocks in any order", "missing tags", "integer tags", "NaN readings",
             "categorical tags"]


def _tag_rows(table, tag):
    column = table["Tag"].astype(object)
    return column.isna().to_numpy() if pd.isna(tag) else (column == tag).to_numpy()


@pytest.mark.parametrize("case", TAG_CASES)
@pytest.mark.parametrize(("method", "bound"), [("hold", None), ("linear", 0.6)])
def test_error_stats_by_tag_gives_each_tag_as_its_own_call_and_their_total(case, method, bound):
    rng = np.random.default_rng(len(case))
    original, kept = _tag_table(case, rng)
    stats = error_stats(original, kept, method=method, bound=bound, by="Tag")
    tags = list(stats.index[:-1])
    assert stats.index[-1] == "All" and stats.index.name == "Tag"
    assert len(tags) == original["Tag"].astype(object).nunique(dropna=False)
    for tag in tags:
        rows = _tag_rows(original, tag)
        alone = error_stats(original[rows], kept[_tag_rows(kept, tag)], method=method, bound=bound)
        got = stats.loc[[tag]].iloc[0] if not pd.isna(tag) else stats[stats.index.isna()].iloc[0]
        for name in ("max", "mean", "rms"):
            np.testing.assert_equal(got[name], getattr(alone, name))
        assert (got["compared"], got["skipped"]) == (alone.compared, alone.skipped)
        # The row is a position in the whole table.
        assert got["row"] == np.flatnonzero(rows)[alone.row]
        if bound is not None:
            assert (got["beyond"], got["held"]) == (alone.beyond, alone.held)
    each, total = stats.iloc[:-1], stats.loc["All"]
    assert total["compared"] == each["compared"].sum() and total["skipped"] == each["skipped"].sum()
    assert total["compared"] + total["skipped"] == len(original)
    assert total["max"] == each["max"].max() and total["row"] == each["row"][each["max"].idxmax()]
    assert total["mean"] == pytest.approx((each["mean"] * each["compared"]).sum() / total["compared"])
    assert total["rms"] == pytest.approx(math.sqrt((each["rms"] ** 2 * each["compared"]).sum() / total["compared"]))
    if bound is not None:
        assert total["beyond"] == each["beyond"].sum()


@pytest.mark.parametrize("case", TAG_CASES)
@pytest.mark.parametrize("method", ["hold", "linear"])
def test_reconstruct_by_tag_takes_each_row_from_its_own_tag(case, method):
    original, kept = _tag_table(case, np.random.default_rng(7))
    # Times between and beyond the kept ones, the tags in another order.
    at = original.iloc[::-1].assign(Timestamp=original["Timestamp"].to_numpy()[::-1] + 5)
    rebuilt = reconstruct(kept, at, method=method, by="Tag")
    assert rebuilt.shape == (len(at),)
    for tag in original["Tag"].astype(object).unique():
        rows = _tag_rows(at, tag)
        alone = reconstruct(kept[_tag_rows(kept, tag)], at["Timestamp"][rows], method=method)
        np.testing.assert_array_equal(rebuilt[rows], alone)


def test_reconstruct_by_tag_gives_nan_for_a_tag_without_kept_rows():
    kept = pd.DataFrame({"Tag": ["a"], "Timestamp": [0], "Value": [1.0]})
    at = pd.DataFrame({"Tag": ["a", "z"], "Timestamp": [5, 5]})
    np.testing.assert_array_equal(reconstruct(kept, at, by="Tag"), [1.0, NAN])


@pytest.mark.parametrize(("original", "kept", "error", "message"), [
    ({"Tag": ["a"], "Timestamp": [0], "Value": [1.0]}, {"Tag": ["a", "b"], "Timestamp": [0, 0], "Value": [1.0, 2.0]},
     ValueError, "tags that original has not: \\['b'\\]"),
    ({"Tag": ["All"], "Timestamp": [0], "Value": [1.0]}, {"Tag": ["All"], "Timestamp": [0], "Value": [1.0]},
     ValueError, "label of the total: give another margins_name"),
    ({"Tag": ["a", "b", "a"], "Timestamp": [0, 5, 10], "Value": [1.0, 2.0, 3.0]},
     {"Tag": ["a", "b", "a"], "Timestamp": [10, 5, 0], "Value": [3.0, 2.0, 1.0]},
     ValueError, "of tag 'a', row 2 lies before row 0"),
    ({"Tag": ["a"], "Timestamp": [0], "Value": [1.0]}, {"Timestamp": [0], "Value": [1.0]}, KeyError, "kept has no "
     "column 'Tag'"),
    ({"Tag": ["a"], "Timestamp": [0], "Value": [1.0]}, [[0, 1.0, 0]], TypeError, "kept must be a DataFrame"),
])
def test_error_stats_by_tag_refuses(original, kept, error, message):
    kept_rows = kept if isinstance(kept, list) else pd.DataFrame(kept)
    with pytest.raises(error, match=message):
        error_stats(pd.DataFrame(original), kept_rows, by="Tag")


def test_error_stats_by_tag_takes_another_label_for_the_total():
    table = pd.DataFrame({"Tag": ["All", "b"], "Timestamp": [0, 0], "Value": [1.0, 2.0]})
    stats = error_stats(table, table, by="Tag", margins_name="every tag")
    assert list(stats.index) == ["All", "b", "every tag"] and stats["compared"].tolist() == [1, 1, 2]


def test_error_stats_by_tag_reads_polars_tables_as_pandas_ones():
    polars = pytest.importorskip("polars")
    original, kept = _tag_table("missing tags", np.random.default_rng(3))
    expected = error_stats(original, kept, method="linear", by="Tag")
    pd.testing.assert_frame_equal(error_stats(polars.from_pandas(original), polars.from_pandas(kept),
                                              method="linear", by="Tag"), expected)

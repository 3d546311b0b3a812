"""compress_wide: every tag column of a wide table compressed as its own series."""
import numpy as np
import pandas as pd
import pytest

from dead_band_tools import compress_tags, compress_wide

pytestmark = pytest.mark.python_layer

TAGS = [f"TIC-{100 + number}" for number in range(20)]
ROWS = 300


@pytest.fixture
def wide():
    """A wide export of 20 tags: TIC-103 has gaps (no reading at some rows),
    TIC-105 has its own quality column, and a text column rides along."""
    rng = np.random.default_rng(11)
    frame = pd.DataFrame({"Timestamp": pd.date_range("2026-05-01", periods=ROWS, freq="1s")})
    for position, tag in enumerate(TAGS):
        frame[tag] = np.round(np.cumsum(rng.normal(0, 0.3 * (1 + position % 4), ROWS)), 2)
    frame.loc[rng.choice(ROWS, 60, replace=False), "TIC-103"] = np.nan
    frame["TIC-105 Quality"] = rng.choice([192, 0], ROWS, p=[0.9, 0.1])
    frame["Site"] = "north"
    return frame


def _melted(frame):
    """The wide frame as a long one by pandas' melt: a reading per non-missing
    cell, row by row and in column order within a row."""
    with_row = frame.assign(_row=np.arange(len(frame)))
    long = with_row.melt(id_vars=["_row", "Timestamp"], value_vars=TAGS, var_name="Tag", value_name="Value")
    long["_column"] = long["Tag"].map(TAGS.index)
    quality = frame["TIC-105 Quality"].to_numpy()
    long["Quality"] = np.where(long["Tag"] == "TIC-105", quality[long["_row"]], 192)
    long = long.dropna(subset=["Value"]).sort_values(["_row", "_column"], kind="stable")
    return long.reset_index(drop=True)


def _expected(frame, **options):
    long = _melted(frame)
    kept = compress_tags(long, "Tag", **options)
    return long, kept


OPTIONS = [
    {"dead_band": 0.5},
    {"dead_band": 0.2, "max_time": 20, "limits": {"TIC-101": {"dead_band": 3.0}, "TIC-103": {"dead_band": 0.0}}},
    {"method": "swinging-door", "deviation": 0.4},
]


@pytest.mark.parametrize("options", OPTIONS)
def test_long_output_is_compress_tags_on_the_melted_table(wide, options):
    long, kept = _expected(wide, **options)
    got = compress_wide(wide, keep=["Site"], constant_quality=192, **options)
    assert list(got.columns) == ["Tag", "Timestamp", "Value", "Quality"]
    assert 0 < len(got) < len(long)
    expected = kept[["Tag", "Timestamp", "Value", "Quality"]].reset_index(drop=True)
    assert got["Tag"].astype(str).tolist() == expected["Tag"].tolist()
    pd.testing.assert_series_equal(got["Timestamp"], expected["Timestamp"])
    np.testing.assert_array_equal(got["Value"].to_numpy(), expected["Value"].to_numpy())
    np.testing.assert_array_equal(got["Quality"].to_numpy(dtype=np.int64), expected["Quality"].to_numpy())


@pytest.mark.parametrize("options", OPTIONS)
def test_wide_output_blanks_the_cells_of_tags_that_do_not_keep_the_row(wide, options):
    long, kept = _expected(wide, **options)
    kept_long = long.loc[kept.index]
    got = compress_wide(wide, keep=["Site"], constant_quality=192, wide_output=True, **options)
    assert got.index.tolist() == sorted(set(kept_long["_row"]))
    assert list(got.columns) == list(wide.columns)
    kept_cells = set(zip(kept_long["_row"], kept_long["Tag"]))
    for tag in TAGS:
        expected = [wide.at[row, tag] if (row, tag) in kept_cells else np.nan for row in got.index]
        np.testing.assert_array_equal(got[tag].to_numpy(dtype=float), np.array(expected, dtype=float), err_msg=tag)
    quality_kept = [(row, "TIC-105") in kept_cells for row in got.index]
    assert got["TIC-105 Quality"].isna().tolist() == [not keeps for keeps in quality_kept]
    assert got["TIC-105 Quality"].dtype == "Int64"
    assert (got["Site"] == "north").all()


def test_no_quality_columns_gives_no_quality_in_the_long_form(wide):
    plain = wide.drop(columns=["TIC-105 Quality"])
    got = compress_wide(plain, keep=["Site"], dead_band=0.5)
    long = _melted(wide).drop(columns="Quality")
    expected = compress_tags(long, "Tag", quality=None, dead_band=0.5)
    assert list(got.columns) == ["Tag", "Timestamp", "Value"]
    np.testing.assert_array_equal(got["Value"].to_numpy(), expected["Value"].to_numpy())


@pytest.mark.parametrize("call, error, message", [
    (lambda frame: compress_wide(frame, keep=["Site"]), ValueError, "give constant_quality="),
    (lambda frame: compress_wide(frame, constant_quality=192), TypeError, "'Site' is a tag column but holds"),
    (lambda frame: compress_wide(frame, keep=["Site"], constant_quality=192, value="TIC-101"), TypeError,
     "takes no by=, value= or quality="),
    (lambda frame: compress_wide(frame, timestamp="Time"), KeyError, "no column 'Time'"),
    (lambda frame: compress_wide(frame, keep=["Site"], constant_quality=192, limits={"TIC-999": {"dead_band": 1}}),
     KeyError, "'TIC-999', which are not tag columns"),
])
def test_refusals(wide, call, error, message):
    with pytest.raises(error, match=message):
        call(wide)

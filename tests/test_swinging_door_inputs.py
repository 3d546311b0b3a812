"""The swinging door reads real inputs as select does: any numeric dtype, nullable NA, units, durations,
time zones and timestamps from the index, in swinging_door, SwingingDoor and the frame methods."""
import datetime
import pickle

import numpy as np
import pandas as pd
import pytest

from dead_band_tools import SwingingDoor, compress_frame, compress_tags, swinging_door

TWO_STAGES = "dead-band+swinging-door"
ROWS = 600


@pytest.fixture(scope="module")
def series():
    """Epoch milliseconds, a random walk of whole numbers (exact in every dtype below), qualities with changes."""
    rng = np.random.default_rng(7)
    stamps = 1_700_000_000_000 + np.cumsum(rng.integers(1, 5, ROWS)) * 1000
    values = np.cumsum(rng.integers(-3, 4, ROWS)).astype(np.float64)
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), ROWS, p=[0.05, 0.95])
    return stamps.astype(np.int64), values, qualities


def door(stamps, values, qualities=None, **options):
    return swinging_door(stamps, values, qualities, deviation=options.pop("deviation", 2.5), max_time=40, **options)


@pytest.mark.parametrize("value_dtype", [np.float32, np.int16, np.int64, np.uint32, ">f8", ">i8"])
@pytest.mark.parametrize("quality_dtype", [np.int64, np.uint8, np.int32, ">i4"])
def test_any_numeric_dtype_keeps_the_rows_of_float64(series, value_dtype, quality_dtype):
    stamps, values, qualities = series
    shifted = values - values.min() if np.dtype(value_dtype).kind == "u" else values
    expected = door(stamps, shifted, qualities)
    found = door(stamps, shifted.astype(value_dtype), qualities.astype(quality_dtype))
    np.testing.assert_array_equal(found, expected)


@pytest.mark.parametrize("unit, scale", [("s", 1000), ("us", 1 / 1000), ("ns", 1 / 1_000_000)])
def test_timestamp_units_and_float_seconds(series, unit, scale):
    stamps, values, qualities = series
    expected = door(stamps, values, qualities)
    counts = (stamps / scale).astype(np.int64) if scale > 1 else stamps * int(round(1 / scale))
    np.testing.assert_array_equal(door(counts, values, qualities, unit=unit), expected)
    if unit == "s":
        np.testing.assert_array_equal(door(counts + 0.25, values, qualities, unit="s"), expected)


def test_nullable_na_reads_as_nan(series):
    stamps, values, qualities = series
    holes = values.copy()
    holes[[0, 50, 51, 52, 300]] = np.nan
    nullable = pd.array(values, dtype="Float64")
    nullable[[0, 50, 51, 52, 300]] = pd.NA
    integers = pd.array(values.astype(np.int64), dtype="Int64")
    integers[[0, 50, 51, 52, 300]] = pd.NA
    expected = door(stamps, holes, qualities)
    assert {0, 50, 53, 300, 301} <= set(expected.tolist())
    np.testing.assert_array_equal(door(stamps, pd.Series(nullable), qualities), expected)
    np.testing.assert_array_equal(door(stamps, pd.Series(integers), pd.Series(qualities, dtype="Int64")), expected)


@pytest.mark.parametrize("change, error, message", [
    (lambda s, v, q: (s, v, pd.Series(pd.array([*q[:9], None, *q[10:]], dtype="Int64"))), ValueError,
     "qualities hold NA at row 9"),
    (lambda s, v, q: (s, np.r_[v[:4].astype(np.int64), 2**53 + 1, v[5:].astype(np.int64)], q), ValueError,
     "beyond 2\\*\\*53 .* at row 4"),
    (lambda s, v, q: (np.r_[s[:3].astype(np.float64), np.nan, s[4:]], v, q), ValueError, "NaN at row 3"),
    (lambda s, v, q: (s, v.astype(np.complex128), q), TypeError, "real numbers"),
])
def test_unreadable_rows_are_named(series, change, error, message):
    with pytest.raises(error, match=message):
        door(*change(*series))


@pytest.mark.parametrize("duration", ["15s", "00:00:15", datetime.timedelta(seconds=15), pd.Timedelta(15, "s"),
                                      np.timedelta64(15_000_000, "us")])
def test_durations_as_times(series, duration):
    stamps, values, qualities = series
    expected = swinging_door(stamps, values, qualities, deviation=1.5, min_time=3, max_time=15)
    found = swinging_door(stamps, values, qualities, deviation=1.5, min_time=np.timedelta64(3, "s"),
                          max_time=duration)
    np.testing.assert_array_equal(found, expected)
    streamed = SwingingDoor(1.5, min_time="3s", max_time=duration)
    restored = pickle.loads(pickle.dumps(streamed))
    assert restored.max_time == duration
    parts = [restored.push(stamps[:200] // 1000, values[:200], qualities[:200], unit="s"),
             restored.push(stamps[200:] // 1000, values[200:], qualities[200:], unit="s"), restored.finish()]
    np.testing.assert_array_equal(np.concatenate(parts), expected)


@pytest.mark.parametrize("limit, message", [("-1s", "max_time"), ("soon", "max_time"), (np.timedelta64(1, "M"),
                                                                                         "no fixed length")])
def test_bad_durations_are_refused(series, limit, message):
    with pytest.raises(ValueError, match=message):
        swinging_door(*series, deviation=1, max_time=limit)


@pytest.fixture(scope="module")
def local_table(series):
    stamps, values, qualities = series
    tags = np.where(np.arange(ROWS) % 3 == 0, "A", "B")
    local = pd.to_datetime(stamps, unit="ms") + pd.Timedelta(hours=1)
    return pd.DataFrame({"Tag": tags, "Value": values, "Quality": qualities}, index=pd.DatetimeIndex(local))


@pytest.mark.parametrize("method, options", [("swinging-door", {}), (TWO_STAGES, {"dead_band": "10%"})])
def test_frame_methods_read_the_index_in_local_time(local_table, series, method, options):
    stamps, _, _ = series
    utc = local_table.reset_index(names="Timestamp").assign(Timestamp=pd.to_datetime(stamps, unit="ms"))
    by_column = compress_frame(utc, method=method, deviation=2.5, max_time=40, quality=None, **options)
    by_index = compress_frame(local_table, method=method, deviation=2.5, max_time=40, quality=None,
                              timestamp=None, tz="Europe/Berlin", **options)
    np.testing.assert_array_equal(by_index["Value"].to_numpy(), by_column["Value"].to_numpy())
    tags = compress_tags(local_table, method=method, deviation=2.5, max_time="40s", timestamp=None,
                         tz="Europe/Berlin", **options)
    for tag in ("A", "B"):
        alone = compress_frame(utc[utc["Tag"] == tag], method=method, deviation=2.5, max_time=40, **options)
        np.testing.assert_array_equal(tags[tags["Tag"] == tag]["Value"].to_numpy(), alone["Value"].to_numpy())


def test_frame_methods_take_epoch_seconds_without_quality(series):
    stamps, values, _ = series
    table = pd.DataFrame({"timestamp": stamps // 1000, "value": values.astype(np.float32)})
    kept = compress_frame(table, method="swinging-door", deviation=2.5, max_time=40, timestamp="timestamp",
                          value="value", quality=None, unit="s")
    np.testing.assert_array_equal(kept.index.to_numpy(), door(stamps, values))


def test_default_timestamp_column_missing_names_the_index_option(local_table):
    with pytest.raises(KeyError, match="timestamp=None"):
        compress_frame(local_table, method="swinging-door", deviation=1)

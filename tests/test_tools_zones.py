"""tz=: naive timestamps read as local time, the repeated hour of a DST change resolved by row order."""
import numpy as np
import pandas as pd
import pytest

from dead_band_tools import compress_frame, compress_tags, select
from dead_band_tools._zones import local_to_utc

# Berlin leaves summer time on 2024-10-27: 03:00 CEST is followed by 02:00 CET.
FALL_BACK_WALL = pd.to_datetime(["2024-10-27 01:30", "2024-10-27 02:00", "2024-10-27 02:30", "2024-10-27 02:45",
                                 "2024-10-27 02:00", "2024-10-27 02:30", "2024-10-27 03:00"])
FALL_BACK_UTC = pd.to_datetime(["2024-10-26 23:30", "2024-10-27 00:00", "2024-10-27 00:30", "2024-10-27 00:45",
                                "2024-10-27 01:00", "2024-10-27 01:30", "2024-10-27 02:00"]).tz_localize("UTC")


@pytest.mark.parametrize(("wall", "utc"), [
    (FALL_BACK_WALL, FALL_BACK_UTC),
    # One pass only, no step back: the first (summer time) reading.
    (FALL_BACK_WALL[:4], FALL_BACK_UTC[:4]),
    # Only the second pass is present after a step back from 02:45.
    (FALL_BACK_WALL[3:], FALL_BACK_UTC[3:]),
    # Two tags logging the same clock, interleaved: equal times are no step back.
    (FALL_BACK_WALL.repeat(2), FALL_BACK_UTC.repeat(2)),
    # Summer: plain offsets.
    (pd.to_datetime(["2024-07-01 12:00"]), pd.to_datetime(["2024-07-01 10:00"]).tz_localize("UTC")),
])
def test_local_times_become_utc_by_row_order(wall, utc):
    pd.testing.assert_index_equal(local_to_utc(pd.Series(wall), "Europe/Berlin"), utc.as_unit(wall.unit))


def test_a_repeated_hour_seen_twice_later_on_starts_afresh():
    # Two fall-back nights a year apart: each stretch of repeated times is read on its own.
    a_year_on = pd.Timedelta(days=364)  # 2025-10-26
    wall = FALL_BACK_WALL.append(FALL_BACK_WALL + a_year_on)
    expected = FALL_BACK_UTC.append(FALL_BACK_UTC + a_year_on).as_unit(wall.unit)
    pd.testing.assert_index_equal(local_to_utc(wall, "Europe/Berlin"), expected)


@pytest.mark.parametrize(("stamps", "tz", "error", "message"), [
    (pd.to_datetime(["2024-03-31 01:59", "2024-03-31 02:30"]), "Europe/Berlin", ValueError,
     "timestamp at row 1 \\(2024-03-31 02:30:00\\) does not exist in Europe/Berlin"),
    (pd.to_datetime(["2024-03-31 01:59"]).tz_localize("UTC"), "Europe/Berlin", ValueError, "already in UTC"),
    (np.array([0, 1]), "Europe/Berlin", TypeError, "tz reads naive datetime64 timestamps"),
    (pd.to_datetime(["2024-03-31 01:59"]), "Mars/Olympus", ValueError, "tz='Mars/Olympus' is not a time zone"),
])
def test_times_that_cannot_be_read_in_the_zone_are_refused(stamps, tz, error, message):
    with pytest.raises(error, match=message):
        select(stamps, np.zeros(len(stamps)), tz=tz)


@pytest.fixture
def logged():
    """Local readings every 5 minutes across the fall-back night, a value that stays put."""
    utc = pd.date_range("2024-10-26 22:00", "2024-10-27 04:00", freq="5min", tz="UTC")
    wall = utc.tz_convert("Europe/Berlin").tz_localize(None)
    return pd.DataFrame({"Tag": "a", "Timestamp": wall, "Value": np.full(len(utc), 4.0)}), utc


def test_every_entry_point_takes_tz(logged):
    table, utc = logged
    limits = {"max_time": "32min"}
    expected = select(utc, table["Value"], **limits).tolist()
    assert select(table["Timestamp"], table["Value"], tz="Europe/Berlin", **limits).tolist() == expected
    assert compress_frame(table, quality=None, tz="Europe/Berlin", **limits).index.tolist() == expected
    assert compress_tags(table, quality=None, tz="Europe/Berlin", **limits).index.tolist() == expected
    # Read as UTC, the repeated hour runs backwards and other rows are kept.
    assert select(table["Timestamp"], table["Value"], **limits).tolist() != expected

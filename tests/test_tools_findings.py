"""Real series as people have them, each a row of one table on one small day of readings.

The fixture is a day of 1-minute readings as public sensor files give
them: epoch seconds, no quality column, a value that stays put, a gap of
missing readings.  Each case is a way such a series was refused or
mishandled, with the rows that must be kept now.
"""
import datetime
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import dead_band_tools
from dead_band_tools import Compressor, compress_frame, compress_tags, select

MINUTES = 1440
START_SECONDS = 1_700_000_000


@pytest.fixture(scope="module")
def day():
    """A day of 1-minute readings: epoch seconds, a constant value, no quality column."""
    return pd.DataFrame({"timestamp": START_SECONDS + 60 * np.arange(MINUTES, dtype=np.int64),
                         "value": np.full(MINUTES, 20.0)})


def hourly_heartbeats():
    # A row is kept when more than 3600 s lie behind the last kept one: every 61 minutes.
    return list(range(0, MINUTES, 61))


def indexed(day):
    """The readings with their times as a DatetimeIndex instead of a column."""
    return day.set_index(pd.to_datetime(day["timestamp"], unit="s"))[["value"]]


def kept_positions(frame, kept):
    return frame.index.get_indexer(kept.index)


def with_gap(day, first, last):
    values = day["value"].to_numpy().copy()
    values[first:last] = np.nan
    return values


FINDINGS = [
    # 1: no quality column, in every entry point.
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s", max_time=np.inf), [0],
                 id="1-select-no-quality"),
    pytest.param(lambda d: compress_frame(d, timestamp="timestamp", value="value", quality=None, unit="s").index,
                 hourly_heartbeats(), id="1-compress-frame-no-quality"),
    pytest.param(lambda d: compress_tags(d.assign(tag="a"), by="tag", timestamp="timestamp", value="value",
                                         quality=None, unit="s").index, hourly_heartbeats(),
                 id="1-compress-tags-no-quality"),
    pytest.param(lambda d: Compressor().push(d["timestamp"], d["value"], unit="s"), hourly_heartbeats(),
                 id="1-compressor-no-quality"),
    # 2: epoch seconds kept the max-time heartbeats only once read as seconds.
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s"), hourly_heartbeats(), id="2-epoch-seconds"),
    pytest.param(lambda d: select(d["timestamp"] + 0.25, d["value"], unit="s"), hourly_heartbeats(),
                 id="2-float-epoch-seconds"),
    # 3: a first value missing kept 1 row in 1,440; a gap in the middle vanished.
    pytest.param(lambda d: select(d["timestamp"], with_gap(d, 0, 1), unit="s", max_time=np.inf), [0, 1],
                 id="3-first-value-missing"),
    pytest.param(lambda d: select(d["timestamp"], with_gap(d, 600, 660), unit="s", max_time=np.inf), [0, 600, 660],
                 id="3-gap-in-the-middle"),
    # The gap's end comes 120 s after its start: held back until more than 300 s lie between.
    pytest.param(lambda d: select(d["timestamp"], with_gap(d, 600, 602), unit="s", min_time=300, max_time=np.inf),
                 [0, 600, 606], id="3-gap-with-min-time"),
    # 4: values and qualities of other dtypes.
    pytest.param(lambda d: select(d["timestamp"], d["value"].astype(np.int64), unit="s"), hourly_heartbeats(),
                 id="4-int64-values"),
    pytest.param(lambda d: select(d["timestamp"], d["value"].astype(np.float32), np.zeros(MINUTES, np.uint8),
                                  unit="s"), hourly_heartbeats(), id="4-float32-values-uint8-qualities"),
    pytest.param(lambda d: select(d["timestamp"], pd.array(with_gap(d, 600, 660), dtype="Float64"),
                                  pd.array(np.zeros(MINUTES), dtype="Int32"), unit="s", max_time=np.inf),
                 [0, 600, 660], id="4-nullable"),
    pytest.param(lambda d: select(d["timestamp"].to_numpy().astype(">i8"), d["value"].to_numpy().astype(">f8"),
                                  unit="s"), hourly_heartbeats(), id="4-big-endian"),
    # 5: np.timedelta64 limits are taken at their unit.
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s", max_time=np.timedelta64(1, "ns")),
                 list(range(MINUTES)), id="5-timedelta64-ns"),
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s", max_time=np.timedelta64(2, "h")),
                 list(range(0, MINUTES, 121)), id="5-timedelta64-h"),
    # 7: durations.
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s", max_time="15min"), list(range(0, MINUTES, 16)),
                 id="7-duration-text"),
    pytest.param(lambda d: select(d["timestamp"], d["value"], unit="s", max_time="00:15:00",
                                  min_time=datetime.timedelta(minutes=20)),
                 list(range(0, MINUTES, 21)), id="7-clock-text-and-timedelta"),
    # 8: timestamps as the index.
    pytest.param(lambda d: kept_positions(indexed(d), compress_frame(indexed(d), timestamp=None, value="value",
                                                                      quality=None)),
                 hourly_heartbeats(), id="8-datetime-index"),
]


@pytest.mark.parametrize(("compress", "kept"), FINDINGS)
def test_real_series_keep_the_rows_they_should(day, compress, kept):
    assert np.asarray(compress(day)).tolist() == kept


REFUSALS = [
    # 5: limits that mean nothing are refused, naming the argument.
    pytest.param({"dead_band": -1}, ValueError, "dead_band must not be negative", id="5-negative-band"),
    pytest.param({"dead_band": float("nan")}, ValueError, "dead_band must be a number of value units, not NaN",
                 id="5-nan-band"),
    pytest.param({"min_time": -1}, ValueError, "min_time must not be negative", id="5-negative-min-time"),
    pytest.param({"max_time": "-1h"}, ValueError, "max_time must not be negative", id="5-negative-duration"),
    # 4: an integer no float64 holds.
    pytest.param({"values": np.full(MINUTES, 2**53 + 1)}, ValueError, "beyond 2\\*\\*53 in magnitude at row 0",
                 id="4-large-int"),
    # 4: a missing quality.
    pytest.param({"qualities": pd.array([0] * 5 + [None] + [0] * (MINUTES - 6), dtype="Int64")}, ValueError,
                 "qualities hold NA at row 5", id="4-na-quality"),
]


@pytest.mark.parametrize(("change", "error", "message"), REFUSALS)
def test_what_means_nothing_is_refused_with_its_name(day, change, error, message):
    columns = {"values": day["value"], "qualities": None}
    limits = {}
    for name, given in change.items():
        (columns if name in columns else limits)[name] = given
    with pytest.raises(error, match=message):
        select(day["timestamp"], columns["values"], columns["qualities"], unit="s", **limits)


def test_the_default_timestamp_column_missing_beside_an_index_names_timestamp_none(day):
    with pytest.raises(KeyError, match="pass timestamp=None"):
        compress_frame(indexed(day), value="value", quality=None)
    with pytest.raises(KeyError, match="pass timestamp=None"):
        compress_tags(indexed(day).assign(tag="a"), by="tag", value="value", quality=None)


def test_the_package_runs_as_a_module_and_has_a_version():
    # 9: python -m dead_band_tools is the dead-band command.
    done = subprocess.run([sys.executable, "-m", "dead_band_tools", "--help"], capture_output=True, text=True)
    assert done.returncode == 0 and "compress" in done.stdout
    assert dead_band_tools.__version__.count(".") >= 2

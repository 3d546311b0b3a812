"""Limits: durations for the times, percentages for the band, refusals naming the argument."""
import datetime
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from dead_band_tools import (
    Compressor,
    SwingingDoor,
    compress_frame,
    compress_tags,
    error_stats,
    select,
    swinging_door,
)


@pytest.fixture(scope="module")
def steps():
    """One reading a second with a value that steps by 1 every 10 s, for 20 minutes."""
    seconds = np.arange(1200)
    return seconds * 1000, (seconds // 10).astype(np.float64)


def kept(steps, **limits):
    stamps, values = steps
    return select(stamps, values, **limits).tolist()


@pytest.mark.parametrize(("duration", "seconds"), [
    ("15min", 900),
    ("1h", 3600),
    ("00:15:00", 900),
    (" 2.5s ", 2.5),
    ("90", 90),
    ("1.5", 1.5),
    (datetime.timedelta(minutes=2, microseconds=500), 120),
    (pd.Timedelta(61, "s"), 61),
    (pd.Timedelta("59.999999999s"), 59),
    (np.timedelta64(45, "s"), 45),
    (np.timedelta64(45_000_001, "us"), 45),
    (np.timedelta64(1, "m"), 60),
    (np.timedelta64(1, "D"), 86400),
    (np.timedelta64(7, "ns"), 0),
])
@pytest.mark.parametrize("name", ["min_time", "max_time"])
def test_durations_keep_the_rows_of_their_exact_seconds(steps, name, duration, seconds):
    # An integer distance in ms exceeds a duration exactly when it exceeds its whole milliseconds.
    assert kept(steps, **{name: duration}) == kept(steps, **{name: seconds})


@pytest.mark.parametrize(("limits", "error", "message"), [
    ({"dead_band": -0.1}, ValueError, "dead_band must not be negative, got -0.1"),
    ({"dead_band": np.float64("nan")}, ValueError, "dead_band must be a number of value units, not NaN"),
    ({"dead_band": "-1%"}, ValueError, "dead_band must not be negative, got '-1%'"),
    ({"dead_band": "nan%"}, ValueError, "a percentage must be finite"),
    ({"dead_band": "1"}, ValueError, "a dead band text must be a percentage"),
    ({"dead_band": "x%"}, ValueError, "not a percentage"),
    ({"min_time": -1}, ValueError, "min_time must not be negative, got -1"),
    ({"max_time": float("nan")}, ValueError, "max_time must be a number of seconds or a duration, not NaN"),
    ({"max_time": datetime.timedelta(seconds=-1)}, ValueError, "max_time must not be negative"),
    ({"min_time": np.timedelta64(1, "M")}, ValueError, "min_time = .* has no fixed length"),
    ({"min_time": np.timedelta64("NaT", "s")}, ValueError, "min_time must be a duration, not NaT"),
    ({"max_time": pd.NaT}, ValueError, "max_time must be a duration, not NaT"),
    ({"max_time": "soon"}, ValueError, "max_time = 'soon' is neither a number of seconds nor a duration"),
    ({"max_time": "nan"}, ValueError, "max_time = 'nan' is not a duration"),
    ({"max_time": None}, TypeError, "max_time must be a number of seconds or a duration"),
    ({"dead_band": None}, TypeError, "dead_band must be an int, a float or a percentage text"),
])
def test_limits_that_mean_nothing_are_refused(steps, limits, error, message):
    with pytest.raises(error, match=message):
        kept(steps, **limits)
    with pytest.raises(error, match=message):
        compress_tags(pd.DataFrame({"Tag": ["a"], "Timestamp": [0], "Value": [0.0]}), quality=None, **limits)


TABLE = pd.DataFrame({"Tag": ["a", "a"], "Timestamp": [0, 1000], "Value": [0.0, 1.0]})
DOOR = "swinging-door"

# Each entry that takes a number of value units, given `duration` there; the argument it names.
VALUE_ENTRIES = {
    "select": (lambda duration: select(np.arange(2), np.zeros(2), dead_band=duration), "dead_band"),
    "Compressor": (lambda duration: Compressor(dead_band=duration), "dead_band"),
    "compress_frame": (lambda duration: compress_frame(TABLE, quality=None, dead_band=duration), "dead_band"),
    "compress_frame door": (lambda duration: compress_frame(TABLE, quality=None, method=DOOR, deviation=duration),
                            "deviation"),
    "compress_tags": (lambda duration: compress_tags(TABLE, quality=None, dead_band=duration), "dead_band"),
    "compress_tags door": (lambda duration: compress_tags(TABLE, quality=None, method=DOOR, deviation=duration),
                           "deviation"),
    "limits table": (lambda duration: compress_tags(TABLE, quality=None, limits={"b": {"dead_band": duration}}),
                     "dead_band of tag 'b'"),
    "door limits table": (lambda duration: compress_tags(TABLE, quality=None, method=DOOR, deviation=1.0,
                                                         limits={"a": {"deviation": duration}}),
                          "deviation of tag 'a'"),
    "swinging_door": (lambda duration: swinging_door(np.arange(2), np.zeros(2), deviation=duration), "deviation"),
    "SwingingDoor": (lambda duration: SwingingDoor(deviation=duration), "deviation"),
    "error_stats": (lambda duration: error_stats(TABLE, TABLE, bound=duration), "bound"),
}


@pytest.mark.parametrize("duration", [
    # item() of these units is an int: their bare count must not pass for a value.
    np.timedelta64(1, "Y"),
    np.timedelta64(2, "M"),
    np.timedelta64(5, "ns"),
    # item() of these is a datetime.timedelta.
    np.timedelta64(1, "h"),
    np.timedelta64(3, "s"),
    np.timedelta64(7, "ms"),
    np.timedelta64("NaT", "s"),
    datetime.timedelta(seconds=1),
    pd.Timedelta(1, "s"),
])
@pytest.mark.parametrize("entry", VALUE_ENTRIES)
def test_a_duration_where_a_value_is_meant_is_refused_naming_the_argument(entry, duration):
    call, name = VALUE_ENTRIES[entry]
    with pytest.raises(ValueError, match=f"^{re.escape(name)} = .* is a duration, but .* is in value units"):
        call(duration)


def test_limits_of_one_tag_are_named_with_the_tag():
    table = pd.DataFrame({"Tag": ["a"], "Timestamp": [0], "Value": [0.0]})
    with pytest.raises(ValueError, match="min_time of tag 'b' must not be negative"):
        compress_tags(table, quality=None, limits={"b": {"min_time": "-1s"}})


# ---- percentages of the span ----

def test_a_percentage_is_that_share_of_the_finite_span(steps):
    stamps, values = steps
    with_gaps = values.copy()
    with_gaps[[5, 700]] = [np.inf, np.nan]
    # Finite span 119: 2% is 2.38.
    assert kept((stamps, with_gaps), dead_band="2%") == kept((stamps, with_gaps), dead_band=2 / 100.0 * 119)
    assert kept((stamps, with_gaps), dead_band="2%") != kept((stamps, with_gaps), dead_band=0)


def test_a_percentage_without_a_finite_span_is_zero():
    assert select(np.arange(3), np.array([np.nan, np.inf, np.inf]), dead_band="5%",
                  max_time=np.inf).tolist() == select(np.arange(3), np.array([np.nan, np.inf, np.inf]),
                                                      dead_band=0, max_time=np.inf).tolist()


def test_compress_frame_takes_a_percentage(steps):
    stamps, values = steps
    frame = pd.DataFrame({"Timestamp": stamps, "Value": values.astype(np.int32)})
    assert compress_frame(frame, quality=None, dead_band="3%").index.tolist() == kept(steps, dead_band=0.03 * 119)


def test_compress_tags_works_a_percentage_out_on_each_tag_alone(steps):
    stamps, values = steps
    small = pd.DataFrame({"Tag": "small", "Timestamp": stamps, "Value": values / 10})
    large = pd.DataFrame({"Tag": "large", "Timestamp": stamps, "Value": values * 10})
    table = pd.concat([small, large]).sort_values("Timestamp", kind="stable").reset_index(drop=True)
    got = compress_tags(table, quality=None, dead_band="2%", limits={"large": {"max_time": 30}})
    for tag, scale, limits in (("small", 0.1, {}), ("large", 10, {"max_time": 30})):
        alone = compress_frame(table[table["Tag"] == tag], quality=None, dead_band=0.02 * 119 * scale, **limits)
        assert got[got["Tag"] == tag].index.tolist() == alone.index.tolist()


def test_the_compressor_refuses_a_percentage():
    with pytest.raises(ValueError, match="a Compressor takes no percentage"):
        Compressor(dead_band="1%")


# ---- the compressor's pickled state ----

def test_a_compressor_with_durations_pickles_with_them(steps):
    compressor = Compressor(min_time="2s", max_time=np.timedelta64(30, "s"))
    stamps, values = steps
    first = compressor.push(stamps[:500], values[:500])
    resumed = pickle.loads(pickle.dumps(compressor))
    assert repr(resumed) == f"Compressor(dead_band=1e-06, min_time='2s', max_time={np.timedelta64(30, 's')!r})"
    rest = resumed.push(stamps[500:], values[500:])
    assert [*first.tolist(), *(rest + 500).tolist()] == kept(steps, min_time=2, max_time=30)


GOOD_STATE = {"dead_band": 0.5, "min_time": 0, "max_time": 3600, "last": (1000, 2.0, 192)}


@pytest.mark.parametrize(("change", "error", "message"), [
    ({"last": (2**63, 2.0, 192)}, ValueError, "last timestamp 9223372036854775808 is beyond the int64 range"),
    ({"last": (0, 2.0, -(2**63) - 1)}, ValueError, "last quality .* is beyond the int64 range"),
    ({"last": ("1000", 2.0, 192)}, TypeError, "last timestamp must be an int, not str"),
    ({"last": (1000, "2.0", 192)}, TypeError, "last value must be a float, not str"),
    ({"last": (1000, 2, 192)}, TypeError, "last value must be a float, not int"),
    ({"last": (1000, 2.0, 192.0)}, TypeError, "last quality must be an int, not float"),
    ({"last": [1000, 2.0, 192]}, TypeError, "last must be None or a tuple"),
    ({"last": (1000, 2.0)}, TypeError, "last must be None or a tuple"),
    ({"dead_band": "0.5"}, ValueError, "dead_band = '0.5'"),
    ({"dead_band": -1}, ValueError, "dead_band must not be negative"),
    ({"min_time": None}, TypeError, "min_time must be a number of seconds"),
    ({"max_time": -5}, ValueError, "max_time must not be negative"),
])
def test_a_state_is_checked_field_by_field(change, error, message):
    compressor = Compressor()
    with pytest.raises(error, match=message):
        compressor.__setstate__({**GOOD_STATE, **change})


def test_a_state_must_have_every_field():
    with pytest.raises(ValueError, match="lacks \\['last'\\]"):
        Compressor().__setstate__({"dead_band": 0.5, "min_time": 0, "max_time": 3600})


def test_a_good_state_is_taken_as_it_is():
    compressor = Compressor()
    compressor.__setstate__({**GOOD_STATE, "last": (1000, float("nan"), 192)})
    assert compressor.dead_band == 0.5 and compressor.last[0] == 1000 and compressor.last[1] != compressor.last[1]

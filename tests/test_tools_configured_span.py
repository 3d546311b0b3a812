"""Percentages of a configured span (`span=`, or `low=` and `high=`, and per tag in `limits`).

Each entry point with a configured span keeps exactly the rows of the same
call with the plain number `amount / 100 * span`, and not those of the
same percentage of the data's own span.
"""
import pickle

import numpy as np
import pandas as pd
import pytest

import dead_band_tools as dbt

pytestmark = pytest.mark.python_layer

TAGS = ("TIC-101", "PI-202", "FI-303")


@pytest.fixture(scope="module")
def frame():
    """Three tags interleaved, each a random walk with a span of some tens, a few NaNs and quality changes."""
    rng = np.random.default_rng(11)
    rows = 1500
    tag = rng.choice(np.array(TAGS, dtype=object), size=rows)
    values = np.round(50.0 + np.cumsum(rng.normal(0.0, 0.4, rows)), 3)
    values[rng.choice(rows, size=6, replace=False)] = np.nan
    stamps = 1_709_251_200_000 + np.cumsum(rng.choice(np.array([500, 1000, 4000, 90_000]), size=rows))
    quality = np.where(rng.random(rows) < 0.02, 0, 192)
    return pd.DataFrame({"Tag": tag, "Timestamp": stamps, "Value": values, "Quality": quality})


def one_tag(frame):
    return frame[frame["Tag"] == TAGS[0]].reset_index(drop=True)


def share(percent, span):
    """A percentage of a span in value units, as the package works it out."""
    return percent / 100.0 * span


def _select(frame, band, **span):
    return dbt.select(frame["Timestamp"], frame["Value"], frame["Quality"], dead_band=band, max_time=600, **span)


def _compressor(frame, band, **span):
    compressor = dbt.Compressor(band, max_time=600, **span)
    parts = []
    for begin in range(0, len(frame), 97):
        chunk = frame.iloc[begin:begin + 97]
        parts.append(begin + compressor.push(chunk["Timestamp"], chunk["Value"], chunk["Quality"]))
        # A carried state resumes the same: pickled between chunks.
        compressor = pickle.loads(pickle.dumps(compressor))
    return np.concatenate(parts)


def _door(frame, deviation, **span):
    return dbt.swinging_door(frame["Timestamp"], frame["Value"], frame["Quality"], deviation=deviation,
                             variant="reach", **span)


def _door_object(frame, deviation, **span):
    door = dbt.SwingingDoor(deviation, max_time=600, **span)
    parts = []
    for begin in range(0, len(frame), 97):
        chunk = frame.iloc[begin:begin + 97]
        parts.append(begin + door.push(chunk["Timestamp"], chunk["Value"], chunk["Quality"]))
        door = pickle.loads(pickle.dumps(door))
    parts.append(door.finish())
    return np.concatenate(parts)


def _frame_band(frame, band, **span):
    return dbt.compress_frame(frame, dead_band=band, **span).index.to_numpy()


def _frame_door(frame, deviation, **span):
    return dbt.compress_frame(frame, method="swinging-door", deviation=deviation, **span).index.to_numpy()


def _frame_two_stages(frame, limit, **span):
    return dbt.compress_frame(frame, method="dead-band+swinging-door", dead_band=limit, deviation=limit,
                              **span).index.to_numpy()


def _tags_band(frame, band, **span):
    return dbt.compress_tags(frame, dead_band=band, **span).index.to_numpy()


def _tags_door(frame, deviation, **span):
    return dbt.compress_tags(frame, method="swinging-door", deviation=deviation, variant="classic",
                             **span).index.to_numpy()


ENTRY_POINTS = [
    # id, call(frame, limit, **span), whether it walks one tag's rows
    ("select", _select, True),
    ("Compressor", _compressor, True),
    ("swinging_door", _door, True),
    ("SwingingDoor", _door_object, True),
    ("compress_frame-dead-band", _frame_band, True),
    ("compress_frame-swinging-door", _frame_door, True),
    ("compress_frame-two-stages", _frame_two_stages, True),
    ("compress_tags-dead-band", _tags_band, False),
    ("compress_tags-swinging-door", _tags_door, False),
]

SPANS = [
    # id, configured span keywords, the span they stand for
    ("span", {"span": 160.0}, 160.0),
    ("low-high", {"low": -20, "high": 137.5}, 157.5),
]


@pytest.mark.parametrize("given, width", [case[1:] for case in SPANS], ids=[case[0] for case in SPANS])
@pytest.mark.parametrize("call, single", [case[1:] for case in ENTRY_POINTS], ids=[case[0] for case in ENTRY_POINTS])
def test_a_percentage_of_a_configured_span_keeps_the_rows_of_its_plain_number(frame, call, single, given, width):
    data = one_tag(frame) if single else frame
    kept = call(data, "0.7%", **given)
    assert np.array_equal(kept, call(data, share(0.7, width)))
    if call not in (_compressor, _door_object):
        # The data's own span (some tens) gives other rows.
        assert not np.array_equal(kept, call(data, "0.7%"))


@pytest.mark.parametrize("call", [case[1] for case in ENTRY_POINTS], ids=[case[0] for case in ENTRY_POINTS])
def test_a_configured_span_leaves_a_limit_in_value_units_as_it_is(frame, call):
    data = one_tag(frame)
    assert np.array_equal(call(data, 0.3, span=1e6), call(data, 0.3))


@pytest.mark.parametrize("method, limit", [("dead-band", "dead_band"), ("swinging-door", "deviation"),
                                           ("dead-band+swinging-door", "deviation")])
def test_each_tag_takes_its_own_configured_span_over_the_default(frame, method, limit):
    # TIC-101: its own span; PI-202: its own range over the default span; FI-303: the default span.
    given = {"TIC-101": {limit: "2%", "span": 300}, "PI-202": {limit: "1%", "low": 0, "high": 90}}
    plain = {"TIC-101": {limit: share(2, 300.0)}, "PI-202": {limit: share(1, 90.0)},
             "FI-303": {limit: share(0.5, 250.0)}}
    defaults = {"dead_band": "0.5%", "deviation": None if method == "dead-band" else "0.5%"}
    if method == "dead-band+swinging-door":
        defaults["dead_band"] = 0.05
    kept = dbt.compress_tags(frame, method=method, limits=given, span=250.0, **defaults).index
    expected = dbt.compress_tags(frame, method=method, limits=plain, **defaults).index
    assert np.array_equal(kept, expected)


def test_a_tag_without_a_configured_span_takes_its_percentage_of_its_own_data(frame):
    given = {"TIC-101": {"dead_band": "2%", "span": 300}}
    rows = frame[frame["Tag"] == "PI-202"]
    own = np.nanmax(rows["Value"]) - np.nanmin(rows["Value"])
    kept = dbt.compress_tags(frame, limits=given, dead_band="1%")
    plain = dbt.compress_tags(frame, limits={"TIC-101": {"dead_band": 6.0}}, dead_band="1%")
    assert np.array_equal(kept.index, plain.index)
    alone = dbt.compress_frame(rows, dead_band=share(1, own)).index
    assert np.array_equal(kept.index[kept["Tag"] == "PI-202"], alone)


def test_the_streaming_objects_hold_the_worked_out_limit():
    compressor = dbt.Compressor("0.5%", span=40)
    door = dbt.SwingingDoor("0.5%", low=10, high=50, variant="classic")
    assert (compressor.dead_band, door.deviation) == (share(0.5, 40.0), share(0.5, 40.0))
    assert repr(compressor) == "Compressor(dead_band=0.2, min_time=0, max_time=3600)"
    assert pickle.loads(pickle.dumps(door)).deviation == share(0.5, 40.0)


SERIES = (np.arange(4, dtype=np.int64) * 1000, np.array([0.0, 1.0, 2.0, 3.0]))

REFUSED = [
    # id, keywords, error, message
    ("zero-span", {"span": 0}, ValueError, r"span must be more than 0, got 0"),
    ("negative-span", {"span": -5.0}, ValueError, r"span must be more than 0"),
    ("nan-span", {"span": np.nan}, ValueError, r"span must be finite"),
    ("infinite-span", {"span": np.inf}, ValueError, r"span must be finite"),
    ("text-span", {"span": "100"}, TypeError, r"span must be an int or a float, not str"),
    ("boolean-span", {"span": True}, TypeError, r"span must be an int or a float, not bool"),
    ("duration-span", {"span": pd.Timedelta("1h")}, ValueError, r"span = .* is a duration"),
    ("span-and-range", {"span": 10, "low": 0, "high": 10}, ValueError, r"give span or low and high, not both"),
    ("span-and-low", {"span": 10, "low": 0}, ValueError, r"give span or low and high, not both"),
    ("low-alone", {"low": 0}, ValueError, r"low and high come together: got only low"),
    ("high-alone", {"high": 5}, ValueError, r"got only high"),
    ("equal-bounds", {"low": 5, "high": 5}, ValueError, r"low must be less than high, got low=5, high=5"),
    ("reversed-bounds", {"low": 5, "high": -5}, ValueError, r"low must be less than high"),
    ("nan-low", {"low": np.nan, "high": 5}, ValueError, r"low must be finite"),
    ("infinite-high", {"low": 0, "high": np.inf}, ValueError, r"high must be finite"),
    ("overflowing-range", {"low": -1e308, "high": 1e308}, ValueError, r"high - low overflows"),
]


@pytest.mark.parametrize("given, error, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_configured_span_that_is_no_span_is_refused(given, error, message):
    calls = [lambda: dbt.select(*SERIES, dead_band="1%", **given),
             lambda: dbt.Compressor("1%", **given),
             lambda: dbt.swinging_door(*SERIES, deviation="1%", **given),
             lambda: dbt.SwingingDoor("1%", **given),
             lambda: dbt.compress_frame(pd.DataFrame({"Timestamp": SERIES[0], "Value": SERIES[1]}), quality=None,
                                        dead_band=1, **given)]
    for call in calls:
        with pytest.raises(error, match=message):
            call()


@pytest.mark.parametrize("method, spec, message", [
    ("dead-band", {"dead_band": "1%", "span": 10, "high": 3}, r"give span of tag 'T' or low and high, not both"),
    ("dead-band", {"low": 4, "high": 3}, r"low of tag 'T' must be less than high of tag 'T'"),
    ("swinging-door", {"span": -1}, r"span of tag 'T' must be more than 0"),
    ("swinging-door", {"low": 1}, r"low of tag 'T' and high of tag 'T' come together"),
])
def test_a_tags_configured_span_is_checked_naming_the_tag(method, spec, message):
    table = pd.DataFrame({"Tag": ["U"] * 4, "Timestamp": SERIES[0], "Value": SERIES[1]})
    deviation = None if method == "dead-band" else 1.0
    with pytest.raises(ValueError, match=message):
        dbt.compress_tags(table, method=method, deviation=deviation, quality=None, limits={"T": spec})


def test_a_percentage_needs_a_configured_span_in_the_streaming_objects():
    with pytest.raises(ValueError, match=r"a Compressor takes no percentage without a configured span"):
        dbt.Compressor("1%")
    with pytest.raises(ValueError, match=r"a SwingingDoor takes no percentage without a configured span"):
        dbt.SwingingDoor("1%")


def test_a_percentage_deviation_too_small_for_the_door_is_refused_on_the_configured_span():
    with pytest.raises(ValueError, match=r"below 2\*\*-900"):
        dbt.swinging_door(*SERIES, deviation="1e-10%", span=1e-260)


@pytest.mark.parametrize("method, limit", [("dead-band", "dead_band"), ("swinging-door", "deviation")])
def test_dask_takes_each_tags_configured_span(frame, method, limit):
    dd = pytest.importorskip("dask.dataframe")
    from dead_band_tools import dask as tools_dask

    given = {"TIC-101": {limit: "2%", "span": 300}, "PI-202": {limit: "1%", "low": 0, "high": 90}}
    plain = {"TIC-101": {limit: share(2, 300.0)}, "PI-202": {limit: share(1, 90.0)}}
    deviation = None if method == "dead-band" else 0.2
    ddf = dd.from_pandas(frame, npartitions=3)
    kept = tools_dask.compress_tags(ddf, by="Tag", method=method, deviation=deviation, limits=given).compute()
    expected = dbt.compress_tags(frame, method=method, deviation=deviation, limits=plain)
    assert np.array_equal(np.sort(kept.index.to_numpy()), expected.index.to_numpy())

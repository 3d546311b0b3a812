"""unit="excel": spreadsheet serial dates (days since 1899-12-30 with a fraction) converted exactly to milliseconds
and truncated toward zero, as floats of the other units are, against an exact Fraction model."""
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from dead_band_tools import Compressor, SwingingDoor, compress_frame, compress_tags, select, swinging_door

DAY_MS = 86_400_000
# 1899-12-30 in epoch milliseconds.
EPOCH_OFFSET_MS = 25_569 * DAY_MS
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def model_ms(serial):
    """Epoch milliseconds of a serial date: its exact value in days, less the epoch's offset, toward zero."""
    return int(Fraction(serial) * DAY_MS - EPOCH_OFFSET_MS)


def converted_ms(serial, dtype=np.float64):
    """The milliseconds that the native loop reads for one serial, as the carried row shows them."""
    compressor = Compressor()
    compressor.push(np.array([serial], dtype=dtype), np.zeros(1), unit="excel")
    return compressor.last[0]


@pytest.mark.parametrize("serial", [
    25_569.0, 25_569.5, 46_376.5, 46_376.000011574074, 0.0, 0.5, -0.5, 1.0, 60.0, 61.25,
    # Within a millisecond of 1970, either side: toward zero is 0 both ways.
    25_569 - 1e-11, 25_569 + 1e-11, float(np.nextafter(25_569, 0)), float(np.nextafter(25_569, 1e9)),
    # A fraction that leaves a result just past a whole millisecond, either sign.
    25_569 + 1.5 / DAY_MS, 25_569 - 1.5 / DAY_MS, 5e-324, -5e-324, 0.1 + 0.2, 2_958_465.999988426,
    1e-300, -1e-300, 1e11, -1e11,
])
def test_serial_dates_become_milliseconds_truncated_toward_zero(serial):
    assert converted_ms(serial) == model_ms(serial)


def test_whole_days_of_every_integer_type_are_exact():
    days = np.array([25_569, 46_376, 0, 1, 2_958_465], dtype=np.int64)
    for dtype in (np.int32, np.uint32, np.int64, np.uint64, ">i8"):
        assert [converted_ms(day, dtype) for day in days] == [model_ms(int(day)) for day in days]
    assert converted_ms(-3, np.int16) == model_ms(-3)


serials = st.one_of(st.floats(-2e5, 3e6), st.floats(25_568, 25_570), st.floats(-1.1e11, 1.1e11),
                    st.integers(-(2**40), 2**40).map(lambda k: 25_569 + k / DAY_MS), st.floats(-1e-6, 1e-6))


@settings(max_examples=400, deadline=None)
@given(serials, st.sampled_from([np.float64, np.float32, np.float16]))
def test_random_serials_match_the_exact_model_or_are_refused(serial, dtype):
    with np.errstate(over="ignore"):
        stored = float(dtype(serial))
    assume(np.isfinite(stored))
    expected = model_ms(stored)
    if INT64_MIN <= expected <= INT64_MAX:
        assert converted_ms(stored, dtype) == expected
    else:
        with pytest.raises(ValueError, match="row 0 .* is beyond the int64 millisecond range"):
            converted_ms(stored, dtype)


def test_many_serials_keep_the_rows_of_their_exact_milliseconds():
    # A block of rows is widened at a time: every element must be converted as alone.
    rng = np.random.default_rng(3)
    serials = np.sort(rng.uniform(-30_000, 80_000, 5_000))
    serials[::7] = np.round(serials[::7])
    values = rng.integers(0, 3, len(serials)).astype(np.float64)
    exact = np.array([model_ms(serial) for serial in serials], dtype=np.int64)
    limits = {"dead_band": 1, "min_time": 100, "max_time": 400}
    np.testing.assert_array_equal(select(serials, values, unit="excel", **limits),
                                  select(exact, values, **limits))
    np.testing.assert_array_equal(swinging_door(serials, values, unit="excel", deviation=0.5, max_time=400),
                                  swinging_door(exact, values, deviation=0.5, max_time=400))


@pytest.mark.parametrize(("serials", "message"), [
    (np.array([46_376.5, np.nan]), "timestamps hold NaN at row 1"),
    (np.array([46_376.5, -np.inf]), "row 1 \\(-inf in its unit\\) is beyond"),
    (np.array([46_376.5, 1.1e11]), "row 1 \\(110000000000.0 in its unit\\) is beyond the int64 millisecond range"),
    (np.array([0, 2 * 10**11], dtype=np.int64), "row 1 \\(200000000000 in its unit\\) is beyond"),
    (np.array([0, 2**63 + 1], dtype=np.uint64), "row 1 .* is beyond"),
])
def test_serials_without_a_millisecond_are_refused_with_their_row(serials, message):
    with pytest.raises(ValueError, match=message):
        select(serials, np.zeros(2), unit="excel")


def test_tables_and_streams_read_serial_dates_as_the_datetimes_they_are():
    rng = np.random.default_rng(8)
    serials = 46_376 + np.cumsum(rng.uniform(0, 1 / 24, 2_000))
    df = pd.DataFrame({"Tag": np.array(["a", "b"])[rng.integers(0, 2, len(serials))], "Timestamp": serials,
                       "Value": np.round(np.cumsum(rng.normal(0, 0.5, len(serials))), 1), "Quality": 192})
    dated = df.assign(Timestamp=pd.to_datetime([model_ms(serial) for serial in serials], unit="ms"))
    pd.testing.assert_index_equal(compress_frame(df, unit="excel", dead_band=0.5).index,
                                  compress_frame(dated, dead_band=0.5).index)
    pd.testing.assert_index_equal(compress_tags(df, unit="excel", method="swinging-door", deviation=0.5).index,
                                  compress_tags(dated, method="swinging-door", deviation=0.5).index)
    compressor, door = Compressor(dead_band=0.5), SwingingDoor(0.5)
    kept = np.concatenate([compressor.push(df["Timestamp"][:700], df["Value"][:700], unit="excel"),
                           compressor.push(df["Timestamp"][700:], df["Value"][700:], unit="excel") + 700])
    np.testing.assert_array_equal(kept, select(dated["Timestamp"], df["Value"], dead_band=0.5))
    pushed = [door.push(df["Timestamp"][:900], df["Value"][:900], unit="excel"),
              door.push(df["Timestamp"][900:], df["Value"][900:], unit="excel"), door.finish()]
    np.testing.assert_array_equal(np.concatenate(pushed), swinging_door(dated["Timestamp"], df["Value"],
                                                                        deviation=0.5))

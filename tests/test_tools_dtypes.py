"""Columns of other dtypes and units, read in place and widened element by element."""
import fractions

import numpy as np
import pandas as pd
import pytest

from dead_band_tools import Compressor, _columns, select

INT64_MAX = 2**63 - 1


@pytest.fixture(scope="module")
def readings():
    """Small whole-number readings with repeats, steps and a quality change: exact in every dtype below."""
    rng = np.random.default_rng(11)
    rows = 400
    return {"timestamps": np.cumsum(rng.integers(0, 3, rows)).astype(np.int64),
            "values": np.cumsum(rng.integers(-1, 2, rows) * rng.integers(0, 3, rows)).astype(np.float64) + 60,
            "qualities": rng.choice(np.array([0, 1, 100], dtype=np.int64), rows, p=[0.05, 0.05, 0.9])}


LIMITS = {"dead_band": 1.5, "max_time": 20}


def kept(columns, **extra):
    return select(columns["timestamps"] * 1000, columns["values"], columns["qualities"], **LIMITS, **extra).tolist()


@pytest.mark.parametrize("dtype", ["float32", ">f8", "<f4", ">f4", "float16", "int8", "uint8", "int16", ">i4",
                                   "uint32", "int64", ">i8", "uint64"])
def test_values_of_any_real_dtype_keep_the_rows_of_float64(readings, dtype):
    values = readings["values"].astype(dtype)
    assert select(readings["timestamps"] * 1000, values, readings["qualities"], **LIMITS).tolist() == kept(readings)
    prepared, _ = _columns.columns(readings["timestamps"], values, None)
    assert np.shares_memory(prepared[1], values)


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", ">u2", "int32", ">i8", "uint64"])
def test_qualities_of_any_integer_dtype_keep_the_rows_of_int64(readings, dtype):
    qualities = readings["qualities"].astype(dtype)
    assert select(readings["timestamps"] * 1000, readings["values"], qualities, **LIMITS).tolist() == kept(readings)


def unit_cases():
    """(unit, scale, dtype) where every count of the fixture fits the dtype exactly (times up to 800 s)."""
    for unit, scale in (("s", 1), ("ms", 1000), ("us", 10**6), ("ns", 10**9)):
        for dtype in ("int64", ">i8", "int32", "uint32", "float64", "float32"):
            largest = 800 * scale
            if np.dtype(dtype).kind == "f":
                fits = largest <= 2 ** (np.finfo(dtype).nmant + 1)
            else:
                fits = largest <= np.iinfo(dtype).max
            if fits:
                yield pytest.param(unit, scale, dtype, id=f"{unit}-{dtype}")


@pytest.mark.parametrize(("unit", "scale", "dtype"), list(unit_cases()))
def test_numeric_timestamps_in_every_unit(readings, unit, scale, dtype):
    assert readings["timestamps"].max() <= 800
    stamps = readings["timestamps"] * scale
    assert select(stamps.astype(dtype), readings["values"], readings["qualities"], unit=unit,
                  **LIMITS).tolist() == kept(readings)


def exact_ms(seconds):
    """Milliseconds of a float of seconds: its exact value times 1000, truncated toward zero."""
    return int(fractions.Fraction(seconds) * 1000)


@pytest.mark.parametrize("seconds", [0.0, 0.0009999, -0.0009999, 1.0009, -1.0009, 0.001, 1e-300, 5e-324,
                                     1_700_000_000.123456, -1_700_000_000.9999, 4.6e15, 9.2e15, -9.2e15,
                                     float(np.nextafter(0.001, 0)), 0.1 + 0.2])
def test_float_seconds_become_milliseconds_truncated_toward_zero(seconds):
    compressor = Compressor()
    compressor.push(np.array([seconds]), np.zeros(1), unit="s")
    assert compressor.last[0] == exact_ms(seconds)


@pytest.mark.parametrize(("stamps", "unit", "message"), [
    (np.array([0.0, np.nan]), "s", "timestamps hold NaN at row 1"),
    (np.array([0.0, np.inf]), "s", "row 1 \\(inf in its unit\\) is beyond"),
    (np.array([0.0, 9.3e15]), "s", "row 1 .* is beyond the int64 millisecond range"),
    (np.array([0, 2**63 - 1], dtype=np.uint64), "s", "row 1 .* is beyond"),
    (np.array([0, 2**64 - 1], dtype=np.uint64), "ms", "row 1 \\(18446744073709551615 in its unit\\) is beyond"),
    (np.array([0, INT64_MAX // 10], dtype=np.int64), "s", "row 1 .* is beyond"),
    (pd.array([0, None], dtype="Int64"), "ms", "timestamps hold NA at row 1"),
])
def test_timestamps_without_a_millisecond_are_refused_with_their_row(stamps, unit, message):
    with pytest.raises(ValueError, match=message):
        select(stamps, np.zeros(2), unit=unit)


def test_the_smallest_int64_is_a_time_not_nat_in_any_unit():
    stamps = np.array([-(2**63), 0])
    assert select(stamps, np.zeros(2), unit="us", max_time=0).tolist() == [0, 1]


@pytest.mark.parametrize(("unit", "error", "message"), [
    ("sec", ValueError, "unit must be one of \\['s', 'ms', 'us', 'ns', 'excel'\\], got 'sec'"),
    ("excel", ValueError, "unit='excel' is for numeric timestamps; datetime64 timestamps carry their own unit"),
    ("s", ValueError, "unit='s' is for numeric timestamps; datetime64 timestamps carry their own unit"),
])
def test_units_that_do_not_apply_are_refused(unit, error, message):
    with pytest.raises(error, match=message):
        select(np.array(["2024-01-01"], dtype="datetime64[s]"), np.zeros(1), unit=unit)


def test_big_endian_datetimes_are_read_in_place(readings):
    stamps = (readings["timestamps"] * 1000).astype("datetime64[ms]").astype(">M8[us]")
    ready, _ = _columns.timestamp_column(stamps)
    assert np.shares_memory(ready, stamps)
    assert select(stamps, readings["values"], readings["qualities"], **LIMITS).tolist() == kept(readings)


def test_nullable_values_read_na_as_nan_in_place(readings):
    values = pd.array(readings["values"], dtype="Float64")
    values[[3, 4, 50]] = pd.NA
    expected = readings["values"].copy()
    expected[[3, 4, 50]] = np.nan
    stamps = readings["timestamps"] * 1000
    assert select(stamps, values, readings["qualities"], **LIMITS).tolist() == \
        select(stamps, expected, readings["qualities"], **LIMITS).tolist()
    prepared, _ = _columns.columns(stamps, pd.Series(values, copy=False), None)
    assert np.shares_memory(prepared[1], values._data)


@pytest.mark.parametrize("nullable", ["Int64", "UInt8", "Int32"])
def test_nullable_integers_without_na(readings, nullable):
    columns = dict(readings, values=pd.Series(readings["values"].astype(np.int64), dtype="Int64"),
                   qualities=pd.Series(readings["qualities"], dtype=nullable))
    assert kept(columns) == kept(readings)


def test_polars_columns_of_other_dtypes(readings):
    pl = pytest.importorskip("polars")
    columns = {"timestamps": pl.Series(readings["timestamps"].astype(np.int32)),
               "values": pl.Series(readings["values"].astype(np.int32)),
               "qualities": pl.Series(readings["qualities"].astype(np.int16))}
    assert kept(columns) == kept(readings)


@pytest.mark.parametrize(("columns", "error", "message"), [
    ((np.zeros(3, dtype=bool), np.zeros(3)), TypeError, "timestamps must be integers or floats of epoch ms, or "
                                                         "datetime64, got dtype bool"),
    ((np.zeros(3), np.zeros(3, dtype=bool)), TypeError, "values must be real numbers \\(integers or floats\\), got "
                                                        "dtype bool"),
    ((np.zeros(3), np.zeros(3, dtype=complex)), TypeError, "values must be real numbers"),
    ((np.zeros(3), np.array(["a", "b", "c"])), TypeError, "values must be real numbers"),
    ((np.zeros(3), np.zeros(3), np.zeros(3)), TypeError, "qualities must be integers, got dtype float64"),
    ((np.zeros(3), np.zeros(3), np.zeros(3, dtype=complex)), TypeError,
     "qualities must be integers, got dtype complex128"),
    ((np.zeros(2), np.array([0, -(2**53) - 1])), ValueError, "values hold an integer beyond 2\\*\\*53 in magnitude at "
                                                             "row 1"),
    ((np.zeros(2), np.array([2**53, 2**64 - 1], dtype=np.uint64)), ValueError, "beyond 2\\*\\*53 .* at row 1"),
    ((np.zeros(2), np.zeros(2), np.array(["a", None], dtype=object)), ValueError, "qualities hold NA at row 1"),
    ((np.zeros(2), np.zeros(2), pd.Series([1, None], dtype="Int64")), ValueError, "qualities hold NA at row 1"),
])
def test_other_columns_are_refused_naming_the_column_or_row(columns, error, message):
    with pytest.raises(error, match=message):
        select(*columns)


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="long double is a plain double here")
def test_long_double_values_are_refused():
    with pytest.raises(TypeError, match="values must be real numbers"):
        select(np.zeros(2), np.zeros(2, dtype=np.longdouble))


def test_the_largest_exact_integers_are_values(readings):
    values = np.array([2**53, -(2**53), 2**53 - 1], dtype=np.int64)
    assert select(np.arange(3), values, dead_band=0, max_time=np.inf).tolist() == [0, 1, 2]


def test_no_quality_is_one_quality_that_never_changes(readings):
    constant = np.full(len(readings["values"]), 7, dtype=np.int64)
    stamps = readings["timestamps"] * 1000
    assert select(stamps, readings["values"], **LIMITS).tolist() == \
        select(stamps, readings["values"], constant, **LIMITS).tolist()


@pytest.mark.parametrize("row", [0, 255, 256, 257, 1000, 1023])
@pytest.mark.parametrize(("spoil", "message"), [
    (lambda c, r: c["values"].__setitem__(r, 2**60), "values hold an integer beyond 2\\*\\*53 in magnitude at row {}"),
    (lambda c, r: c["qualities"].__setitem__(r, pd.NA), "qualities hold NA at row {}"),
    (lambda c, r: c["timestamps"].__setitem__(r, np.nan), "timestamps hold NaN at row {}"),
])
def test_a_widened_column_stops_at_the_row_it_cannot_read(row, spoil, message):
    # Widened a block of rows at a time: the first bad row wins, wherever it lies in its block.
    columns = {"timestamps": np.arange(1024, dtype=np.float64), "values": np.zeros(1024, dtype=np.int64),
               "qualities": pd.array(np.zeros(1024, dtype=np.uint32), dtype="UInt32")}
    spoil(columns, row)
    spoil(columns, min(row + 1, 1023))
    with pytest.raises(ValueError, match=message.format(row)):
        select(columns["timestamps"], columns["values"], columns["qualities"], unit="s")


def test_an_na_is_read_whatever_its_data_holds():
    # Under an NA, a masked array's data is undefined: here an integer no float64 holds.
    values = pd.arrays.IntegerArray(np.array([1, 2**60, 1], dtype=np.int64), np.array([False, True, False]))
    assert select(np.arange(3), values, max_time=np.inf).tolist() == [0, 1, 2]


def nat_at(row):
    stamps = np.arange(600).astype("datetime64[s]")
    stamps[row] = np.datetime64("NaT", "s")
    return stamps


def large_int_at(row):
    values = np.zeros(600, dtype=np.int64)
    values[row] = 2**60
    return values


@pytest.mark.parametrize(("values", "stamps", "message"), [
    # datetime64 read in place beside widened values: NaT stops at its row.
    (np.zeros(600, dtype=np.float32), nat_at(300), "timestamps hold NaT at row 300"),
    # At one row, the value's fault comes first; else the earlier row's.
    (large_int_at(300), nat_at(300), "values hold an integer beyond 2\\*\\*53 in magnitude at row 300"),
    (large_int_at(301), nat_at(300), "timestamps hold NaT at row 300"),
    (large_int_at(299), nat_at(300), "values hold an integer beyond .* at row 299"),
])
def test_columns_read_in_place_beside_widened_ones_stop_at_the_first_bad_row(values, stamps, message):
    with pytest.raises(ValueError, match=message):
        select(stamps, values)

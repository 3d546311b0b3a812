"""Exports as historians and spreadsheets write them, read by the command as pandas reads them.

Each shape is compressed by the command and by the API on the same data
read with pandas: the command keeps the same rows, its CSV lines as they
are in the file.  The likely mistakes give one warning each, naming the
option that fixes them, and -q silences it.
"""
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import dead_band_tools
from tests.support.cli import run_cli

ROWS = 240
QUALITY_LABELS = ["Good", "Good", "Bad", "Uncertain", "Good"]


def _readings(rows=ROWS, seed=3):
    generator = np.random.default_rng(seed)
    values = np.round(np.cumsum(generator.normal(0, 0.4, rows)), 2)
    # Labels change in runs; "Substituted" first appears late, in a later chunk.
    labels = [QUALITY_LABELS[(i // 17) % len(QUALITY_LABELS)] for i in range(rows)]
    labels[rows - 30:rows - 20] = ["Substituted"] * 10
    return values, labels


def _write(path, header, lines, sep=","):
    path.write_text(sep.join(header) + "\n" + "".join(sep.join(map(str, line)) + "\n" for line in lines))
    return path


def _lines(path):
    return path.read_text().splitlines()


def _kept_lines(path, kept_index):
    """The lines of the input file (header first) of the rows the API kept."""
    lines = _lines(path)
    return [lines[0], *(lines[position + 1] for position in kept_index)]


def _stamps(rows=ROWS):
    return pd.date_range("2026-03-01", periods=rows, freq="s")


@pytest.mark.parametrize("method", [[], ["--method", "swinging-door", "--deviation", "0.5"]], ids=["band", "door"])
@pytest.mark.parametrize("by", [None, "Tag"], ids=["one-series", "by-tag"])
def test_text_qualities_keep_the_rows_of_the_api_and_their_lines(tmp_path, by, method):
    values, labels = _readings()
    tags = [("A", "B")[i % 2] for i in range(ROWS)]
    header = ["Tag", "Timestamp", "Value", "Quality"] if by else ["Timestamp", "Value", "Quality"]
    lines = [([tags[i]] if by else []) + [stamp.isoformat(), values[i], labels[i]]
             for i, stamp in enumerate(_stamps())]
    source = _write(tmp_path / "in.csv", header, lines)
    frame = pd.read_csv(source, parse_dates=["Timestamp"])
    limits = {"method": "swinging-door", "deviation": 0.5} if method else {"dead_band": 0.5}
    expected = (dead_band_tools.compress_tags(frame, **limits) if by
                else dead_band_tools.compress_frame(frame, **limits))

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--chunk-size", 25,
                   *(method or ["--dead-band", "0.5"]), *(["--by", by] if by else []))

    assert done.returncode == 0, done.stderr
    assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)
    # Quality changes force rows: the labels are compared, not dropped.
    assert {"Bad", "Uncertain", "Substituted"} <= set(pd.read_csv(tmp_path / "out.csv")["Quality"])


QUALITY_KINDS = {
    "text": pa.array(QUALITY_LABELS * 48),
    "dictionary": pa.array(QUALITY_LABELS * 48).dictionary_encode(),
    "bool": pa.array([label == "Good" for label in QUALITY_LABELS * 48]),
    "int8": pa.array([len(label) for label in QUALITY_LABELS * 48], pa.int8()),
    "uint16": pa.array([len(label) * 1000 for label in QUALITY_LABELS * 48], pa.uint16()),
}


@pytest.mark.parametrize("qualities", QUALITY_KINDS.values(), ids=QUALITY_KINDS.keys())
def test_parquet_qualities_of_any_kind_keep_the_rows_of_the_api(tmp_path, qualities):
    values, _ = _readings()
    table = pa.table({"Timestamp": pa.array(_stamps()), "Value": pa.array(values), "Quality": qualities})
    pq.write_table(table, tmp_path / "in.parquet")
    expected = dead_band_tools.compress_frame(pd.read_parquet(tmp_path / "in.parquet"), dead_band=0.5)

    done = run_cli(tmp_path, "compress", "in.parquet", "-o", "out.parquet", "--dead-band", "0.5",
                   "--chunk-size", 30)

    assert done.returncode == 0, done.stderr
    written = pq.read_table(tmp_path / "out.parquet")
    assert written.column("Quality").type == qualities.type
    pd.testing.assert_frame_equal(written.to_pandas(), expected.reset_index(drop=True))


def test_integer_qualities_then_a_label_are_refused_naming_the_row(tmp_path):
    values, _ = _readings()
    qualities = [192] * ROWS
    qualities[200] = "Bad"
    source = _write(tmp_path / "in.csv", ["Timestamp", "Value", "Quality"],
                    [(stamp.isoformat(), values[i], qualities[i]) for i, stamp in enumerate(_stamps())])

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--chunk-size", 50)

    assert done.returncode == 1
    assert "'Bad' in column 'Quality' at row 201" in done.stderr
    assert "the first qualities of the column are integers" in done.stderr
    assert not (tmp_path / "out.csv").exists()


def _day_first_file(tmp_path):
    """Dates of 1 to 12 December 2026 first (both orders read them), then the 13th on."""
    stamps = pd.date_range("2026-12-01", periods=ROWS, freq="90min")
    values, _ = _readings()
    return _write(tmp_path / "in.csv", ["Timestamp", "Value"],
                  [(stamp.strftime("%d/%m/%Y %H:%M:%S"), values[i]) for i, stamp in enumerate(stamps)]), stamps


@pytest.mark.parametrize("options", [["--dayfirst"], ["--timestamp-format", "%d/%m/%Y %H:%M:%S"]],
                         ids=["dayfirst", "format"])
def test_day_first_dates_with_days_up_to_12_first_read_as_told(tmp_path, options):
    source, stamps = _day_first_file(tmp_path)
    frame = pd.read_csv(source)
    frame["Timestamp"] = pd.to_datetime(frame["Timestamp"], format="%d/%m/%Y %H:%M:%S")
    assert (frame["Timestamp"] == stamps).all()
    expected = dead_band_tools.compress_frame(frame, dead_band=0.5, quality=None)

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--no-quality", "--dead-band", "0.5",
                   "--chunk-size", 40, *options)

    assert done.returncode == 0, done.stderr
    assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)
    assert "timestamps: day first (01/12/2026 00:00:00)" in " ".join(done.stdout.split())
    assert "warning" not in done.stderr.lower()


@pytest.mark.parametrize("command", ["compress", "tune"])
def test_an_open_day_month_order_is_refused_naming_both_options(tmp_path, command):
    source, _ = _day_first_file(tmp_path)

    done = run_cli(tmp_path, command, source, "--no-quality", *(["-o", "out.csv"] if command == "compress" else []))

    assert done.returncode == 1
    assert "'01/12/2026 00:00:00' in column 'Timestamp' at row 1" in done.stderr
    assert "--dayfirst" in done.stderr and "--timestamp-format" in done.stderr
    assert "Pass dayfirst" not in done.stderr and len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize("first, told", [
    ("20/12/2026 14:05:03.250", "day first (20/12/2026 14:05:03.250)"),
    ("12/20/2026 14:05:03.250", "month first (12/20/2026 14:05:03.250)"),
])
def test_an_order_the_first_date_settles_is_told_in_the_summary(tmp_path, first, told):
    source = _write(tmp_path / "in.csv", ["Timestamp", "Value"], [(first, 1)])

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--no-quality")

    assert done.returncode == 0, done.stderr
    assert f"timestamps: {told}" in " ".join(done.stdout.split())


def _excel_file(tmp_path, integers=False):
    values, _ = _readings()
    # Every 15 minutes from 2026-12-20 12:00 (serial 46376.5): fractions of a day.
    serials = [46376 + i if integers else 46376.5 + i / 96 for i in range(ROWS)]
    return _write(tmp_path / "in.csv", ["Timestamp", "Value"], [(repr(s), values[i]) for i, s in enumerate(serials)])


@pytest.mark.parametrize("integers", [False, True], ids=["fractions", "whole-days"])
def test_excel_serial_dates_keep_the_rows_of_the_api(tmp_path, integers):
    source = _excel_file(tmp_path, integers)
    expected = dead_band_tools.compress_frame(pd.read_csv(source), dead_band=0.5, quality=None, unit="excel",
                                              max_time=86_400 * 2)

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--no-quality", "--dead-band", "0.5",
                   "--timestamp-unit", "excel", "--max-time", "2d", "--chunk-size", 64)

    assert done.returncode == 0, done.stderr
    assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)
    assert "warning" not in done.stderr


@pytest.mark.parametrize("options, warned", [
    (["--timestamp-unit", "s"], True),
    (["--timestamp-unit", "s", "-q"], False),
    (["--timestamp-unit", "excel"], False),
    (["--timestamp-unit", "ms"], False),
])
def test_excel_serials_read_as_seconds_are_told_of(tmp_path, options, warned):
    source = _excel_file(tmp_path)

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--no-quality", *options)

    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    assert len(warnings) == (1 if warned else 0), done.stderr
    if warned:
        assert "January 1970" in warnings[0] and "--timestamp-unit excel" not in warnings[0]
        assert "excel for spreadsheet serial dates" in warnings[0] and "read as --timestamp-unit s" in warnings[0]


def _interleaved(tmp_path, tags=("TIC-101", "FIC-102", "PIC-103"), sep=","):
    values, _ = _readings(ROWS * len(tags))
    lines = [(tag, stamp.isoformat(), values[i * len(tags) + k] + 100 * k, 192)
             for i, stamp in enumerate(_stamps()) for k, tag in enumerate(tags)]
    return _write(tmp_path / "in.csv", ["Tag", "Timestamp", "Value", "Quality"], lines, sep)


@pytest.mark.parametrize("options, warned", [
    ([], True),
    (["-q"], False),
    (["--by", "Tag"], False),
], ids=["without-by", "quiet", "by-tag"])
@pytest.mark.parametrize("command", ["compress", "tune"])
def test_interleaved_tags_without_by_are_told_of(tmp_path, options, warned, command):
    source = _interleaved(tmp_path)

    arguments = ["-o", "out.csv"] if command == "compress" else ["--csv"]
    done = run_cli(tmp_path, command, source, *arguments, "--dead-band", "0.5", "--chunk-size", 100, *options)

    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    assert len(warnings) == (1 if warned else 0), done.stderr
    if warned:
        assert "--by Tag" in warnings[0]


def test_interleaved_tags_with_by_keep_the_rows_of_the_api(tmp_path):
    source = _interleaved(tmp_path)
    expected = dead_band_tools.compress_tags(pd.read_csv(source, parse_dates=["Timestamp"]), dead_band=0.5)

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--dead-band", "0.5", "--by", "Tag",
                   "--chunk-size", 100)

    assert done.returncode == 0, done.stderr
    assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)


def test_one_series_with_another_text_column_is_not_warned_of(tmp_path):
    values, labels = _readings()
    source = _write(tmp_path / "in.csv", ["Tag", "Timestamp", "Value", "Quality"],
                    [("TIC-101", stamp.isoformat(), values[i], labels[i]) for i, stamp in enumerate(_stamps())])

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--dead-band", "0.5")

    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr


def test_a_semicolon_file_names_sep_in_the_missing_columns_error_and_reads_with_it(tmp_path):
    source = _interleaved(tmp_path, sep=";")

    refused = run_cli(tmp_path, "compress", source, "-o", "out.csv")
    assert refused.returncode == 1
    assert "--sep ';'" in refused.stderr and not (tmp_path / "out.csv").exists()

    expected = dead_band_tools.compress_tags(pd.read_csv(source, sep=";", parse_dates=["Timestamp"]),
                                             dead_band=0.5)
    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--sep", ";", "--by", "Tag", "--dead-band", "0.5")
    assert done.returncode == 0, done.stderr
    assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)


@pytest.mark.parametrize("options, noted", [
    ([], True),
    (["--dead-band", "0.5"], False),
])
def test_the_summary_says_when_the_dead_band_is_the_default(tmp_path, options, noted):
    values, labels = _readings()
    source = _write(tmp_path / "in.csv", ["Timestamp", "Value", "Quality"],
                    [(stamp.isoformat(), values[i], labels[i]) for i, stamp in enumerate(_stamps())])

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", *options)

    assert done.returncode == 0, done.stderr
    assert ("the dead band is the default" in done.stdout and "dead-band tune" in done.stdout) == noted


def _decimal_comma_file(tmp_path, point_at=None):
    values, labels = _readings()
    shown = [f"{value:.2f}".replace(".", ",") for value in values]
    shown[7] = ""
    if point_at is not None:
        shown[point_at] = "1.234,5"
    return _write(tmp_path / "in.csv", ["Timestamp", "Value", "Quality"],
                  [(stamp.isoformat(), shown[i], labels[i]) for i, stamp in enumerate(_stamps())], sep=";")


@pytest.mark.parametrize("command", ["compress", "tune"])
def test_decimal_commas_keep_the_rows_of_the_api_and_their_lines(tmp_path, command):
    source = _decimal_comma_file(tmp_path)
    frame = pd.read_csv(source, sep=";", decimal=",", parse_dates=["Timestamp"])
    assert frame["Value"].isna().sum() == 1
    expected = dead_band_tools.compress_frame(frame, dead_band=0.5)

    if command == "compress":
        done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--sep", ";", "--decimal", ",",
                       "--dead-band", "0.5", "--chunk-size", 50)
        assert done.returncode == 0, done.stderr
        assert _lines(tmp_path / "out.csv") == _kept_lines(source, expected.index)
    else:
        done = run_cli(tmp_path, "tune", source, "--csv", "--sep", ";", "--decimal", ",", "--dead-band", "0.5")
        assert done.returncode == 0, done.stderr
        assert f",{len(expected)}," in done.stdout


@pytest.mark.parametrize("make, options, message", [
    (lambda tmp: _decimal_comma_file(tmp, point_at=100), ["--sep", ";", "--decimal", ","],
     "value '1.234,5' in column 'Value' at row 101 holds a point, which --decimal , does not read"),
    (lambda tmp: _decimal_comma_file(tmp), ["--sep", ";"], "non-numeric value '"),
    (lambda tmp: _decimal_comma_file(tmp), ["--decimal", ","], "--decimal , needs another field separator"),
], ids=["point-in-a-value", "commas-without-decimal", "comma-as-both"])
def test_decimal_commas_that_cannot_be_read_exactly_are_refused(tmp_path, make, options, message):
    source = make(tmp_path)

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", *options)

    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "out.csv").exists()


def _wide(tmp_path, suffix, tags=("TIC-101", "FIC-102", "PIC-103")):
    values, _ = _readings(ROWS * len(tags))
    frame = pd.DataFrame({"Timestamp": _stamps(), "Note": "ok",
                          **{tag: values[k::len(tags)] for k, tag in enumerate(tags)}})
    path = tmp_path / f"in{suffix}"
    frame.to_csv(path, index=False) if suffix == ".csv" else frame.to_parquet(path, index=False)
    return path


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
@pytest.mark.parametrize("options, warned", [
    (["--value-column", "TIC-101"], True),
    (["--value-column", "TIC-101", "-q"], False),
], ids=["named", "quiet"])
def test_a_value_column_among_other_numbers_is_told_of(tmp_path, suffix, options, warned):
    source = _wide(tmp_path, suffix)

    done = run_cli(tmp_path, "compress", source, "-o", f"out{suffix}", "--no-quality", "--chunk-size", 50, *options)

    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    assert len(warnings) == (1 if warned else 0), done.stderr
    if warned:
        assert "'FIC-102', 'PIC-103'" in warnings[0] and "--value-column FIC-102" in warnings[0]
        assert "Note" not in warnings[0]


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_a_value_column_beside_text_alone_is_not_told_of(tmp_path, suffix):
    source = _wide(tmp_path, suffix, tags=("TIC-101",))

    done = run_cli(tmp_path, "compress", source, "-o", f"out{suffix}", "--no-quality", "--value-column", "TIC-101")

    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr


def test_decimal_commas_are_not_converted_to_parquet(tmp_path):
    source = _decimal_comma_file(tmp_path)

    done = run_cli(tmp_path, "compress", source, "-o", "out.parquet", "--sep", ";", "--decimal", ",")

    assert done.returncode == 2
    assert "--decimal ," in done.stderr and not (tmp_path / "out.parquet").exists()

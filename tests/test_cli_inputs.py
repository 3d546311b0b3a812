"""What `dead-band` reads from the series that real loggers write: files
without a quality column, time limits written as durations, epoch numbers
of another unit than milliseconds, and local times of a zone.

Each case is a small file whose kept rows can be told by hand; the command
runs in a subprocess started in the test's directory, so it imports the
installed package.
"""
import csv
import io
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import dead_band_tools


def run_cli(cwd, *args):
    return subprocess.run([sys.executable, "-m", "dead_band_tools.cli", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def error_line(done):
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("dead-band") and "error:" in lines[0], done.stderr
    return lines[0]


def tune_rows(stdout):
    return list(csv.DictReader(io.StringIO(stdout)))


def write_lines(path, header, rows):
    path.write_bytes(("\n".join([header, *(",".join(map(str, row)) for row in rows)]) + "\n").encode())
    return path


def data_lines(path):
    return path.read_bytes().splitlines()[1:]


# Steps of more than the dead band 1 at rows 0, 2 and 4 only; a minute apart.
STEP_VALUES = ["1.0", "1.5", "5.0", "5.5", "9.0"]
STEP_KEPT = [0, 2, 4]


def minutes(count, start="2024-03-01 00:00:00"):
    return [str(pd.Timestamp(start) + pd.Timedelta(minutes=i)) for i in range(count)]


@pytest.fixture
def no_quality_csv(tmp_path):
    """A `timestamp,value` file as a logger without qualities writes it."""
    return write_lines(tmp_path / "in.csv", "timestamp,value", zip(minutes(5), STEP_VALUES))


@pytest.fixture
def no_quality_tags_csv(tmp_path):
    """Two tags interleaved, the same steps each, no quality column."""
    rows = [(tag, stamp, value) for stamp, value in zip(minutes(5), STEP_VALUES) for tag in ("TI-1", "TI-2")]
    return write_lines(tmp_path / "in.csv", "tag,timestamp,value", rows)


COLUMNS = ["--timestamp-column", "timestamp", "--value-column", "value"]
NO_QUALITY = [*COLUMNS, "--no-quality", "--dead-band", "1", "--max-time", "inf"]


# ---------------------------------------------------------------------------
# No quality column


@pytest.mark.parametrize("file_format", ["csv", "parquet"])
@pytest.mark.parametrize("fixture, options, kept", [
    ("no_quality_csv", [], STEP_KEPT),
    ("no_quality_tags_csv", ["--by", "tag"], [row * 2 + tag for row in STEP_KEPT for tag in (0, 1)]),
], ids=["one-series", "by-tag"])
def test_no_quality_keeps_the_steps_and_the_input_columns(request, tmp_path, file_format, fixture, options, kept):
    source = request.getfixturevalue(fixture)
    if file_format == "parquet":
        frame = pd.read_csv(source, dtype=str)
        source = tmp_path / "in.parquet"
        frame.to_parquet(source, index=False)
    output = tmp_path / f"out.{file_format}"

    done = run_cli(tmp_path, "compress", source, "-o", output, *NO_QUALITY, *options)

    assert done.returncode == 0, done.stderr
    if file_format == "csv":
        lines = source.read_bytes().splitlines()
        assert output.read_bytes().splitlines() == [lines[0], *(lines[1 + row] for row in kept)]
    else:
        written = pd.read_parquet(output)
        assert list(written.columns) == list(frame.columns)
        pd.testing.assert_frame_equal(written, frame.iloc[kept].reset_index(drop=True))


@pytest.mark.parametrize("fixture, options, series", [
    ("no_quality_csv", [], None),
    ("no_quality_tags_csv", ["--by", "tag"], 2),
], ids=["one-series", "by-tag"])
def test_tune_without_a_quality_column_counts_the_steps(request, tmp_path, fixture, options, series):
    source = request.getfixturevalue(fixture)

    done = run_cli(tmp_path, "tune", source, "--csv", *NO_QUALITY, *options)

    assert done.returncode == 0, done.stderr
    [row] = tune_rows(done.stdout)
    assert int(row["rows_kept"]) == len(STEP_KEPT) * (series or 1)
    # Each dropped row is 0.5 away from the kept one before it.
    assert float(row["max_error"]) == 0.5


@pytest.mark.parametrize("command, options, message", [
    ("compress", COLUMNS, r"missing column 'Quality' .*name it with --quality-column, or give --no-quality when the "
                          r"file has no quality column"),
    ("tune", COLUMNS, r"missing column 'Quality' .*--no-quality"),
    ("compress", ["--no-quality"], r"missing columns 'Timestamp', 'Value' .*name them with --timestamp-column or "
                                   r"--value-column$"),
    ("compress", [*COLUMNS, "--no-quality", "--by", "Site"], r"missing column 'Site' .*name it with --by$"),
    ("compress", [*COLUMNS, "--no-quality", "--quality-column", "q"],
     r"argument --quality-column: not allowed with argument --no-quality"),
], ids=["compress-without-the-option", "tune-without-the-option", "other-columns", "tag-column", "both-options"])
def test_a_missing_column_is_refused_naming_the_option_that_names_it(tmp_path, no_quality_csv, command, options,
                                                                      message):
    done = run_cli(tmp_path, command, no_quality_csv, *options)

    assert done.returncode in (1, 2)
    line = error_line(done)
    assert re.search(message, line), line
    if "--no-quality" not in message:
        assert "--no-quality" not in line
    assert not (tmp_path / "in.compressed.csv").exists()


# ---------------------------------------------------------------------------
# Time limits as durations


@pytest.fixture
def constant_two_hours(tmp_path):
    """A constant value every minute for two hours: only max time keeps rows."""
    return write_lines(tmp_path / "in.csv", "timestamp,value", ((stamp, "20.0") for stamp in minutes(121)))


# A row further than max time from the last kept one is kept: with 15
# minutes, every 16th row.
@pytest.mark.parametrize("max_time, kept", [
    ("15min", list(range(0, 121, 16))),
    ("1h", [0, 61]),
    ("00:15:00", list(range(0, 121, 16))),
    ("900", list(range(0, 121, 16))),
    ("899.5", list(range(0, 121, 15))),
    ("inf", [0]),
])
def test_max_time_takes_seconds_and_durations(tmp_path, constant_two_hours, max_time, kept):
    output = tmp_path / "out.csv"

    done = run_cli(tmp_path, "compress", constant_two_hours, "-o", output, *COLUMNS, "--no-quality",
                   "--max-time", max_time, "--summary-json", "summary.json")
    tuned = run_cli(tmp_path, "tune", constant_two_hours, "--csv", *COLUMNS, "--no-quality", "--dead-band", "1",
                    "--max-time", max_time)

    assert done.returncode == 0, done.stderr
    lines = data_lines(constant_two_hours)
    assert data_lines(output) == [lines[row] for row in kept]
    assert tuned.returncode == 0, tuned.stderr
    assert [int(row["rows_kept"]) for row in tune_rows(tuned.stdout)] == [len(kept)]
    # The Python API reads the same text the same way.
    stamps = pd.to_datetime(pd.Series(minutes(121))).to_numpy()
    assert dead_band_tools.select(stamps, np.full(121, 20.0), max_time=max_time).tolist() == kept


@pytest.mark.parametrize("min_time, kept", [
    # Steps every minute: a min time above a minute drops every other step.
    ("90s", [0, 2, 4]),
    ("59s", [0, 1, 2, 3, 4]),
    ("1min", [0, 2, 4]),
    ("00:02:00", [0, 3]),
])
def test_min_time_takes_durations(tmp_path, min_time, kept):
    source = write_lines(tmp_path / "in.csv", "timestamp,value", zip(minutes(5), ["0", "10", "20", "30", "40"]))
    output = tmp_path / "out.csv"

    done = run_cli(tmp_path, "compress", source, "-o", output, *COLUMNS, "--no-quality", "--min-time", min_time,
                   "--max-time", "inf")

    assert done.returncode == 0, done.stderr
    lines = data_lines(source)
    assert data_lines(output) == [lines[row] for row in kept]


@pytest.mark.parametrize("option, message", [
    ("--max-time=hourly", r"'hourly' is neither a number of seconds nor a duration such as 15min, 1h or 00:15:00"),
    ("--max-time=-15min", r"'-15min': a time limit must be 0 seconds or more"),
    ("--max-time=NaT", r"'NaT' is neither a number of seconds nor a duration"),
    ("--min-time=inf", r"'inf' is not a usable number of seconds"),
    ("--min-time=-1", r"'-1': a time limit must be 0 seconds or more"),
])
def test_a_time_limit_that_is_no_duration_is_refused(tmp_path, constant_two_hours, option, message):
    done = run_cli(tmp_path, "compress", constant_two_hours, *COLUMNS, "--no-quality", option)

    assert done.returncode == 2
    assert re.search(message, error_line(done))


def test_the_summary_shows_a_duration_and_its_seconds(tmp_path, constant_two_hours):
    done = run_cli(tmp_path, "compress", constant_two_hours, "-o", "out.csv", *COLUMNS, "--no-quality",
                   "--min-time", "30s", "--max-time", "15min", "--summary-json", "summary.json")

    assert done.returncode == 0, done.stderr
    assert "limits:    min time 30s (30 s), max time 15min (900 s)" in done.stdout
    summary = pd.read_json(tmp_path / "summary.json", typ="series")
    assert (summary["min_time"], summary["max_time"]) == (30, 900)


@pytest.mark.parametrize("command", ["compress", "tune", "demo"])
def test_help_names_durations(tmp_path, command):
    done = run_cli(tmp_path, command, "--help")

    assert done.returncode == 0, done.stderr
    assert "15min, 1h or 00:15:00" in " ".join(done.stdout.split())

"""What `dead-band` reads from the series that real loggers write: files
without a quality column, time limits written as durations, epoch numbers
of another unit than milliseconds, and local times of a zone.

Each case is a small file whose kept rows can be told by hand; the command
runs in the test's directory and imports the installed package.
"""
import csv
import io
import re

import numpy as np
import pandas as pd
import pytest

import dead_band_tools
from support.cli import run_cli

pytestmark = pytest.mark.python_layer


def error_line(done):
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("dead-band") and "error:" in lines[0], done.stderr
    return lines[0]


def tune_rows(stdout):
    return list(csv.DictReader(io.StringIO(stdout)))


def tune_kept(stdout):
    """The rows kept, over all tags: with --by, each tag's row is its suggested band."""
    return sum(int(row["rows_kept"]) for row in tune_rows(stdout))


# With --by, tune shows each tag's suggested band: the one band given, once
# any ratio will do.
TUNE_ONE_BAND = ["--dead-band", "1", "--target-ratio", "1"]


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

    # NO_QUALITY gives the one dead band already.
    done = run_cli(tmp_path, "tune", source, "--csv", *NO_QUALITY, *options, "--target-ratio", "1")

    assert done.returncode == 0, done.stderr
    rows = tune_rows(done.stdout)
    assert len(rows) == (series or 1)
    assert [int(row["rows_kept"]) for row in rows] == [len(STEP_KEPT)] * len(rows)
    # Each dropped row is 0.5 away from the kept one before it.
    assert [float(row["hold_max_error"]) for row in rows] == [0.5] * len(rows)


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
    tuned = run_cli(tmp_path, "tune", constant_two_hours, "--csv", *COLUMNS, "--no-quality", *TUNE_ONE_BAND,
                    "--max-time", max_time)

    assert done.returncode == 0, done.stderr
    lines = data_lines(constant_two_hours)
    assert data_lines(output) == [lines[row] for row in kept]
    assert tuned.returncode == 0, tuned.stderr
    assert tune_kept(tuned.stdout) == len(kept)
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
    # A long argument is shown cut, as a long field of a file is.
    ("--max-time=" + "soon" * 2500, r"'(soon){20}'\.\.\. \(10,000 characters, cut\) is neither a number of seconds"),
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


# ---------------------------------------------------------------------------
# Units of epoch timestamps

# 2024-01-01T00:00:00Z in seconds since the epoch.
EPOCH_2024 = 1_704_067_200


def epoch_day(tmp_path, *, scale=1, fraction="", tags=False, name="in.csv"):
    """A constant value every minute for a day, in epoch counts of 1/scale seconds."""
    stamps = [f"{(EPOCH_2024 + 60 * i) * scale}{fraction}" for i in range(1440)]
    if tags:
        return write_lines(tmp_path / name, "tag,timestamp,value",
                           ((tag, stamp, "20.0") for stamp in stamps for tag in ("TI-1", "TI-2")))
    return write_lines(tmp_path / name, "timestamp,value", ((stamp, "20.0") for stamp in stamps))


def as_parquet(path):
    """The CSV at `path` as Parquet, its timestamps as numbers."""
    target = path.with_suffix(".parquet")
    pd.read_csv(path).to_parquet(target, index=False)
    return target


# A day with max time 1 h keeps a heartbeat every 61 minutes: 24 rows (one
# series), read in the right unit; read as milliseconds, the whole day is
# 86 s long and keeps 1.
@pytest.mark.parametrize("make, options, kept, warned", [
    (lambda tmp: epoch_day(tmp), [], 1, True),
    (lambda tmp: epoch_day(tmp), ["--timestamp-unit", "s"], 24, False),
    (lambda tmp: epoch_day(tmp), ["--timestamp-unit", "ms"], 1, False),
    (lambda tmp: epoch_day(tmp, scale=1000), [], 24, False),
    (lambda tmp: epoch_day(tmp, scale=10**6), ["--timestamp-unit", "us"], 24, False),
    (lambda tmp: epoch_day(tmp, scale=10**9), ["--timestamp-unit", "ns"], 24, False),
    (lambda tmp: epoch_day(tmp, fraction=".25"), ["--timestamp-unit", "s"], 24, False),
    (lambda tmp: epoch_day(tmp, tags=True), ["--by", "tag"], 2, True),
    (lambda tmp: epoch_day(tmp, tags=True), ["--by", "tag", "--timestamp-unit", "s"], 48, False),
    (lambda tmp: epoch_day(tmp, fraction=".25", tags=True), ["--by", "tag", "--timestamp-unit", "s"], 48, False),
    (lambda tmp: as_parquet(epoch_day(tmp)), [], 1, True),
    (lambda tmp: as_parquet(epoch_day(tmp)), ["--timestamp-unit", "s"], 24, False),
    (lambda tmp: as_parquet(epoch_day(tmp, fraction=".5")), ["--timestamp-unit", "s"], 24, False),
    (lambda tmp: as_parquet(epoch_day(tmp, tags=True)), ["--by", "tag", "--timestamp-unit", "s"], 48, False),
    (lambda tmp: as_parquet(epoch_day(tmp, fraction=".5", tags=True)), ["--by", "tag", "--timestamp-unit", "s"], 48,
     False),
], ids=["seconds-as-default", "seconds", "seconds-as-chosen-ms", "milliseconds", "microseconds", "nanoseconds",
        "seconds-with-fractions", "tags-seconds-as-default", "tags-seconds", "tags-seconds-with-fractions",
        "parquet-seconds-as-default", "parquet-seconds", "parquet-float-seconds", "parquet-tags-seconds",
        "parquet-tags-float-seconds"])
@pytest.mark.parametrize("command", ["compress", "tune"])
def test_epoch_timestamps_count_the_unit_given_and_seconds_read_as_ms_are_told(tmp_path, make, options, kept,
                                                                               warned, command):
    source = make(tmp_path)
    output = tmp_path / f"out{source.suffix}"
    if command == "compress":
        done = run_cli(tmp_path, "compress", source, "-o", output, *NO_QUALITY[:5], *options)
    else:
        done = run_cli(tmp_path, "tune", source, "--csv", *TUNE_ONE_BAND, *NO_QUALITY[:5], *options)

    assert done.returncode == 0, done.stderr
    if command == "compress":
        rows = (len(data_lines(output)) if source.suffix == ".csv" else len(pd.read_parquet(output)))
    else:
        rows = tune_kept(done.stdout)
    assert rows == kept
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    if warned:
        # Once, whatever the number of chunks.
        assert len(warnings) == 1, done.stderr
        assert "January 1970" in warnings[0] and "--timestamp-unit s" in warnings[0]
    else:
        assert warnings == []


def fractional_seconds_by_tag(tmp_path, kind):
    """Three interleaved tags read every 1/8 s to 1 s, in epoch seconds with fractions: max time falls between
    readings that only the fractions tell apart."""
    rng = np.random.default_rng(7)
    rows = 600
    frame = pd.DataFrame({"tag": rng.choice(["TI-1", "TI-2", "PI-3"], rows),
                          "timestamp": EPOCH_2024 + np.cumsum(rng.integers(1, 9, rows)) * 0.125 + 0.001,
                          "value": np.round(np.cumsum(rng.normal(0, 0.4, rows)), 2)})
    source = tmp_path / f"tags.{kind}"
    if kind == "csv":
        frame.to_csv(source, index=False)
    else:
        frame.to_parquet(source, index=False)
    return frame, source


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("options, settings", [
    (["--dead-band", "0.3"], dict(dead_band=0.3)),
    (["--method", "swinging-door", "--deviation", "0.3"], dict(method="swinging-door", deviation=0.3)),
    (["--method", "swinging-door", "--deviation", "0.3", "--variant", "reach"],
     dict(method="swinging-door", deviation=0.3, variant="reach")),
    (["--method", "dead-band+swinging-door", "--dead-band", "0.2", "--deviation", "0.3"],
     dict(method="dead-band+swinging-door", dead_band=0.2, deviation=0.3)),
], ids=["dead-band", "swinging-door", "reach", "two-stages"])
def test_tags_with_fractional_epoch_seconds_keep_what_compress_tags_keeps(tmp_path, kind, options, settings):
    frame, source = fractional_seconds_by_tag(tmp_path, kind)
    output = tmp_path / f"kept.{kind}"
    done = run_cli(tmp_path, "compress", source, "-o", output, "--by", "tag", "--timestamp-column", "timestamp",
                   "--value-column", "value", "--no-quality", "--timestamp-unit", "s", "--max-time", "1.3",
                   "--chunk-size", 50, *options)
    assert done.returncode == 0, done.stderr

    expected = dead_band_tools.compress_tags(frame, "tag", timestamp="timestamp", value="value", quality=None,
                                             unit="s", max_time=1.3, **settings).index.to_numpy()
    # The fractions decide: read as whole seconds, other rows pass max time.
    whole = frame.assign(timestamp=np.floor(frame["timestamp"]))
    assert not np.array_equal(expected, dead_band_tools.compress_tags(
        whole, "tag", timestamp="timestamp", value="value", quality=None, unit="s", max_time=1.3,
        **settings).index.to_numpy())
    if kind == "csv":
        lines = source.read_text().splitlines()
        assert output.read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    else:
        assert pd.read_parquet(output).equals(frame.iloc[expected].reset_index(drop=True))


@pytest.mark.parametrize("make", [
    lambda tmp: write_lines(tmp / "in.csv", "timestamp,value", zip(minutes(5), STEP_VALUES)),
    lambda tmp: write_lines(tmp / "in.csv", "timestamp,value",
                            ((EPOCH_2024 * 1000 + i, "1") for i in range(5))),
], ids=["iso-text", "epoch-ms-of-2024"])
def test_timestamps_beyond_january_1970_are_not_warned_of(tmp_path, make):
    done = run_cli(tmp_path, "compress", make(tmp_path), "-o", "out.csv", *NO_QUALITY[:5], "--chunk-size", "2")

    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr


def test_the_warning_comes_once_with_small_chunks(tmp_path):
    done = run_cli(tmp_path, "compress", epoch_day(tmp_path), "-o", "out.csv", *NO_QUALITY[:5], "--chunk-size", "7")

    assert done.returncode == 0, done.stderr
    assert done.stderr.count("January 1970") == 1


@pytest.mark.parametrize("lines, options, message", [
    (["1704067200.5,1"], [], r"cannot parse timestamp \(epoch numbers with a fraction need --timestamp-unit\) "
                             r"'1704067200\.5' in column 'timestamp' at row 1"),
    (["1704067200,1", "1704067260,1", "1704067320.5,1"], ["--timestamp-unit", "s"],
     r"cannot parse timestamp \(the first ones are integer epoch seconds\) '1704067320\.5' .* at row 3"),
    (["1704067200.5,1", "soon,1"], ["--timestamp-unit", "s"],
     r"cannot parse timestamp \(the first ones are epoch seconds\) 'soon' .* at row 2"),
    (["1704067200.5,1", "inf,1"], ["--timestamp-unit", "s"], r"out-of-range timestamp 'inf' .* at row 2"),
    (["1704067200.5,1", ",1"], ["--timestamp-unit", "s"], r"missing timestamp '' .* at row 2"),
    (["2024-01-01 00:00:00,1"], ["--timestamp-unit", "x"], r"argument --timestamp-unit: invalid choice: 'x'"),
], ids=["fraction-without-unit", "fraction-after-integers", "text-after-fractions", "infinite", "missing",
        "unknown-unit"])
def test_epoch_timestamps_that_cannot_be_read_are_refused_naming_the_row(tmp_path, lines, options, message):
    source = tmp_path / "in.csv"
    source.write_text("timestamp,value\n" + "\n".join(lines) + "\n")

    done = run_cli(tmp_path, "compress", source, *NO_QUALITY[:5], *options)

    assert done.returncode in (1, 2)
    assert re.search(message, error_line(done)), error_line(done)
    assert not (tmp_path / "in.compressed.csv").exists()


# The largest and smallest epoch seconds whose milliseconds an int64 holds.
LAST_SECOND = (2**63 - 1) // 1000
FIRST_SECOND = -(2**63 // 1000)


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("command", ["compress", "tune"])
@pytest.mark.parametrize("stamps, shown", [
    ([EPOCH_2024, EPOCH_2024 + 60, LAST_SECOND + 1], "9223372036854776"),
    ([EPOCH_2024, EPOCH_2024 + 60, FIRST_SECOND - 1], "-9223372036854776"),
    ([EPOCH_2024 + 0.5, EPOCH_2024 + 60.5, 1e300], r"1e\+300"),
    ([EPOCH_2024 + 0.5, EPOCH_2024 + 60.5, -1e19], r"-1e\+19"),
], ids=["past-the-last", "before-the-first", "float", "negative-float"])
def test_epoch_seconds_beyond_the_millisecond_range_are_refused_naming_the_row(tmp_path, stamps, shown, command, kind):
    source = write_lines(tmp_path / "in.csv", "timestamp,value", ((stamp, "1") for stamp in stamps))
    source = as_parquet(source) if kind == "parquet" else source

    done = run_cli(tmp_path, command, source, *NO_QUALITY[:5], "--timestamp-unit", "s")

    assert done.returncode == 1
    assert re.fullmatch(rf"dead-band: error: {re.escape(str(source))}: out-of-range timestamp \(.*\) '{shown}' in "
                        r"column 'timestamp' at row 3", error_line(done)), error_line(done)


@pytest.mark.parametrize("stamp", [LAST_SECOND, FIRST_SECOND])
def test_the_first_and_last_epoch_seconds_of_the_millisecond_range_are_read(tmp_path, stamp):
    source = write_lines(tmp_path / "in.csv", "timestamp,value", [(stamp, "1")])

    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", *NO_QUALITY[:5], "--timestamp-unit", "s")

    assert done.returncode == 0, done.stderr
    assert data_lines(tmp_path / "out.csv") == [f"{stamp},1".encode()]


def test_parquet_float_timestamps_without_a_unit_name_the_option(tmp_path):
    source = as_parquet(epoch_day(tmp_path, fraction=".5"))

    done = run_cli(tmp_path, "compress", source, *NO_QUALITY[:5])

    assert done.returncode == 1
    assert re.search(r"holds float64 numbers: .*give --timestamp-unit", error_line(done))


# ---------------------------------------------------------------------------
# Local times of a zone

# Readings every 5 minutes, logged on Berlin's clock across the night it
# leaves summer time (2024-10-27: 03:00 CEST is followed by 02:00 CET).
FALL_BACK_UTC = pd.date_range("2024-10-26 22:00", "2024-10-27 04:00", freq="5min", tz="UTC")
FALL_BACK_WALL = FALL_BACK_UTC.tz_convert("Europe/Berlin").tz_localize(None)
# Constant readings: max time 1 h keeps a heartbeat every 65 minutes of real time.
HEARTBEATS = list(range(0, len(FALL_BACK_UTC), 13))


@pytest.fixture
def fall_back_csv(tmp_path):
    return write_lines(tmp_path / "in.csv", "timestamp,value", ((stamp, "4.0") for stamp in FALL_BACK_WALL))


@pytest.fixture
def fall_back_tags_csv(tmp_path):
    rows = [(tag, stamp, "4.0") for stamp in FALL_BACK_WALL for tag in ("TI-1", "TI-2")]
    return write_lines(tmp_path / "in.csv", "tag,timestamp,value", rows)


def test_the_wall_clock_repeats_an_hour_that_utc_does_not():
    # What the cases below rest on: the file's times step back once.
    assert (np.diff(FALL_BACK_WALL.asi8) < 0).sum() == 1
    assert len(HEARTBEATS) == 6


@pytest.mark.parametrize("chunk_size", [1, 7, 100_000])
@pytest.mark.parametrize("fixture, options, kept", [
    ("fall_back_csv", [], HEARTBEATS),
    ("fall_back_tags_csv", ["--by", "tag"], [2 * row + tag for row in HEARTBEATS for tag in (0, 1)]),
], ids=["one-series", "by-tag"])
def test_local_times_are_read_in_the_zone_across_chunks(request, tmp_path, fixture, options, kept, chunk_size):
    source = request.getfixturevalue(fixture)
    output = tmp_path / "out.csv"

    done = run_cli(tmp_path, "compress", source, "-o", output, *COLUMNS, "--no-quality", "--max-time", "1h",
                   "--timezone", "Europe/Berlin", "--chunk-size", chunk_size, *options)

    assert done.returncode == 0, done.stderr
    lines = data_lines(source)
    # The kept lines as they were: only the compression reads UTC.
    assert data_lines(output) == [lines[row] for row in kept]


def test_without_a_zone_naive_times_stay_utc(tmp_path, fall_back_csv):
    done = run_cli(tmp_path, "compress", fall_back_csv, "-o", "out.csv", *COLUMNS, "--no-quality", "--max-time", "1h")

    assert done.returncode == 0, done.stderr
    # The step back of the clock restarts nothing: the wall times are 65
    # minutes apart up to the repeat, which then holds 80 minutes of wall time.
    expected = dead_band_tools.select(FALL_BACK_WALL.to_numpy(), np.full(len(FALL_BACK_WALL), 4.0), max_time=3600)
    assert expected.tolist() != HEARTBEATS
    lines = data_lines(fall_back_csv)
    assert data_lines(tmp_path / "out.csv") == [lines[row] for row in expected]


@pytest.mark.parametrize("command", ["tune", "parquet"])
def test_tune_and_parquet_read_local_times_too(tmp_path, fall_back_csv, command):
    if command == "tune":
        done = run_cli(tmp_path, "tune", fall_back_csv, "--csv", *COLUMNS, "--no-quality", *TUNE_ONE_BAND,
                       "--max-time", "1h", "--timezone", "Europe/Berlin")
        assert done.returncode == 0, done.stderr
        assert tune_kept(done.stdout) == len(HEARTBEATS)
        return
    source = tmp_path / "in.parquet"
    pd.DataFrame({"timestamp": FALL_BACK_WALL, "value": 4.0}).to_parquet(source, index=False)
    done = run_cli(tmp_path, "compress", source, "-o", "out.parquet", *COLUMNS, "--no-quality", "--max-time", "1h",
                   "--timezone", "Europe/Berlin", "--chunk-size", "5")
    assert done.returncode == 0, done.stderr
    written = pd.read_parquet(tmp_path / "out.parquet")
    assert written["timestamp"].tolist() == FALL_BACK_WALL[HEARTBEATS].tolist()


def _zoned_parquet(tmp_path):
    source = tmp_path / "in.parquet"
    pd.DataFrame({"timestamp": FALL_BACK_UTC, "value": 4.0}).to_parquet(source, index=False)
    return source


@pytest.mark.parametrize("make, options, message, status", [
    (lambda tmp: write_lines(tmp / "in.csv", "timestamp,value",
                             [("2024-03-31 01:59:00", 1), ("2024-03-31 02:30:00", 1)]),
     ["--chunk-size", "1"], r"timestamp 2024-03-31 02:30:00 in column 'timestamp' at row 2 does not exist in "
                            r"Europe/Berlin: a change to daylight saving time skips it", 1),
    (lambda tmp: write_lines(tmp / "in.csv", "timestamp,value",
                             [("2024-03-31T01:00:00", 1), ("2024-03-31T01:59:00Z", 1)]),
     [], r"timestamp with an offset \(--timezone Europe/Berlin reads naive local times\) '2024-03-31T01:59:00Z' "
         r"in column 'timestamp' at row 2", 1),
    (lambda tmp: write_lines(tmp / "in.csv", "timestamp,value", [(EPOCH_2024 * 1000, 1)]),
     [], r"column 'timestamp' holds epoch numbers, which are UTC instants: --timezone reads naive local times", 1),
    (lambda tmp: epoch_day(tmp), ["--timestamp-unit", "s"],
     r"column 'timestamp' holds epoch numbers, which are UTC instants: --timezone reads naive local times", 1),
    (lambda tmp: epoch_day(tmp, fraction=".5"), ["--timestamp-unit", "s"],
     r"column 'timestamp' holds epoch numbers, which are UTC instants: --timezone reads naive local times", 1),
    (_zoned_parquet, [], r"column 'timestamp' holds instants of zone UTC: --timezone reads naive local times", 1),
    (lambda tmp: write_lines(tmp / "in.csv", "timestamp,value", [("2024-03-31 01:59:00", 1)]),
     ["--timezone", "Mars/Olympus"], r"argument --timezone: 'Mars/Olympus' is not a time zone", 2),
], ids=["skipped-by-the-change", "offset", "epoch-numbers", "epoch-seconds", "epoch-fractions",
        "parquet-zoned-column", "unknown-zone"])
def test_times_that_are_no_local_times_of_the_zone_are_refused(tmp_path, make, options, message, status):
    source = make(tmp_path)

    done = run_cli(tmp_path, "compress", source, *COLUMNS, "--no-quality", "--timezone", "Europe/Berlin", *options)

    assert done.returncode == status
    assert re.search(message, error_line(done)), error_line(done)
    assert not list(tmp_path.glob("*.compressed.*"))

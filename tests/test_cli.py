"""The `dead-band` command end to end on small files.

Each run starts in the test's own directory and imports the installed
package (with its native part and its sample data), not this checkout; it
runs in this process, except where a new interpreter is what is tested (the
console script, a terminal, the environment).  What the command writes is
compared with what the in-memory API (`compress_frame`, `compress_tags`,
`select`) retains from the same data as pandas reads it.
"""
import csv
import io
import os
import pathlib
import pty
import re
import struct
import subprocess
import sysconfig

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import dead_band_tools
from support.cli import command, run_cli, run_process

pytestmark = pytest.mark.python_layer

TAGS = ("TI-101", "PI-202", "FI-303")


def summary(stdout):
    """The `key: value` lines of a summary, numbers without their commas."""
    found = {}
    for line in stdout.splitlines():
        key, sep, value = line.partition(":")
        if sep:
            found[key.strip()] = value.strip()
    return found


def count(text):
    return int(text.replace(",", ""))


def make_frame(rows, seed, *, tags=False, start="2024-03-01T00:00:00"):
    """A plant-like series: irregular times with repeats, a step back and gaps,
    values on a 0.1 grid (so differences equal to a dead band are common),
    a few missing values and quality changes.  With `tags`, rows belong to
    three tags at random, each on its own scale (so each has its own span)."""
    rng = np.random.default_rng(seed)
    steps = rng.choice(np.array([0, 250, 1000, 1000, 1000, 5000, 61_000]), size=rows)
    stamps = np.datetime64(start, "ms") + np.cumsum(steps).astype("timedelta64[ms]")
    stamps[rows // 2] -= np.timedelta64(3, "s")
    walk = np.cumsum(rng.normal(0.0, 0.3, rows)) + 8.0 * (np.arange(rows) > rows // 3)
    if tags:
        tag = rng.choice(np.array(TAGS), size=rows)
        walk = walk * np.select([tag == TAGS[1], tag == TAGS[2]], [4.0, 0.25], 1.0)
    values = np.round(walk + 50.0, 1)
    values[rng.choice(rows, size=max(rows // 200, 1), replace=False)] = np.nan
    quality = np.where(rng.random(rows) < 0.02, 0, 192).astype(np.int64)
    quality[rows // 4: rows // 4 + rows // 20] = 64
    frame = pd.DataFrame({"Timestamp": stamps, "Value": values, "Quality": quality})
    if tags:
        frame.insert(0, "Tag", tag)
    return frame


def finite_span(values):
    values = np.asarray(values, dtype=np.float64)
    values = values[np.isfinite(values)]
    return float(values.max() - values.min())


def percent_of_span(percent, values):
    return percent / 100.0 * finite_span(values)


# Correctly rounded decimal parsing, as the command does: pandas 3 reads so
# by default (and deprecates the option), pandas 2 when asked.
PRECISE = {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}


def read_csv_as_pandas(path, timestamp="Timestamp"):
    frame = pd.read_csv(path, **PRECISE)
    if not pd.api.types.is_numeric_dtype(frame[timestamp].dtype):
        # Offsets give the instants; times without one are taken as UTC.
        frame[timestamp] = pd.to_datetime(frame[timestamp], format="ISO8601", utc=True)
    return frame


def expected_positions(frame, *, by=None, percent=None, names=None, **limits):
    names = names or {}
    value = names.get("value", "Value")
    if by is None:
        if percent is not None:
            limits["dead_band"] = percent_of_span(percent, frame[value])
        kept = dead_band_tools.compress_frame(frame.reset_index(drop=True), **names, **limits)
        return kept.index.to_numpy()
    if percent is not None:
        limits["limits"] = {tag: {"dead_band": percent_of_span(percent, group[value])}
                            for tag, group in frame.groupby(by)}
    kept = dead_band_tools.compress_tags(frame.reset_index(drop=True), by, **names, **limits)
    return kept.index.to_numpy()


def csv_lines(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.reader(handle))


# ---------------------------------------------------------------------------
# compress: the written rows are the retained rows


def _write_csv(frame, path, *, epoch_ms=False, zone=None, names=None):
    frame = frame.copy()
    if epoch_ms:
        frame["Timestamp"] = frame["Timestamp"].astype("datetime64[ms]").astype(np.int64)
    elif zone is not None:
        # Local times with their offsets, which change where daylight saving time starts.
        local = frame["Timestamp"].dt.tz_localize("UTC").dt.tz_convert(zone)
        frame["Timestamp"] = [moment.isoformat(timespec="milliseconds") for moment in local]
    frame.rename(columns=names or {}).to_csv(path, index=False)


def _write_parquet(frame, path, *, epoch_ms=False, zone=None, names=None):
    frame = frame.copy()
    if epoch_ms:
        frame["Timestamp"] = frame["Timestamp"].astype("datetime64[ms]").astype(np.int64)
    elif zone is not None:
        frame["Timestamp"] = frame["Timestamp"].dt.tz_localize("UTC").dt.tz_convert(zone)
    pq.write_table(pa.Table.from_pandas(frame.rename(columns=names or {}), preserve_index=False), path,
                   row_group_size=150)


RENAMED = {"Timestamp": "time", "Value": "reading", "Quality": "status"}
RENAMED_OPTIONS = ["--timestamp-column", "time", "--value-column", "reading", "--quality-column", "status"]
RENAMED_NAMES = {"timestamp": "time", "value": "reading", "quality": "status"}

# id, format, how the file is written, extra options, what the in-memory call gets
COMPRESS_CASES = [
    ("csv", "csv", {}, ["--dead-band", "0.5", "--max-time", "60"], dict(dead_band=0.5, max_time=60)),
    ("csv-percent-min-time", "csv", {}, ["--dead-band", "2%", "--min-time", "2", "--max-time", "30.5"],
     dict(percent=2.0, min_time=2, max_time=30.5)),
    ("csv-epoch-ms", "csv", {"epoch_ms": True}, ["--dead-band", "0.3"], dict(dead_band=0.3)),
    ("csv-offsets-across-a-clock-change", "csv", {"zone": "Europe/Berlin", "start": "2024-03-31T00:00:00"},
     ["--dead-band", "0.5", "--max-time", "1800"], dict(dead_band=0.5, max_time=1800)),
    ("csv-renamed-columns", "csv", {"names": RENAMED}, ["--dead-band", "0.4", *RENAMED_OPTIONS],
     dict(dead_band=0.4, names=RENAMED_NAMES)),
    ("csv-by-tag", "csv", {"tags": True}, ["--by", "Tag", "--dead-band", "0.3", "--max-time", "90"],
     dict(by="Tag", dead_band=0.3, max_time=90)),
    ("csv-by-tag-percent", "csv", {"tags": True}, ["--by", "Tag", "--dead-band", "3%"],
     dict(by="Tag", percent=3.0)),
    ("parquet", "parquet", {}, ["--dead-band", "0.5", "--max-time", "60"], dict(dead_band=0.5, max_time=60)),
    ("parquet-zone-by-tag", "parquet", {"zone": "Europe/Berlin", "tags": True},
     ["--by", "Tag", "--dead-band", "0.2", "--min-time", "1"], dict(by="Tag", dead_band=0.2, min_time=1)),
    ("parquet-epoch-ms-renamed-percent", "parquet", {"epoch_ms": True, "names": RENAMED},
     ["--dead-band", "1.5%", *RENAMED_OPTIONS], dict(percent=1.5, names=RENAMED_NAMES)),
]


@pytest.mark.parametrize("kind, writing, options, call", [case[1:] for case in COMPRESS_CASES],
                         ids=[case[0] for case in COMPRESS_CASES])
def test_compress_writes_the_rows_that_the_api_retains(tmp_path, kind, writing, options, call):
    writing = dict(writing)
    frame = make_frame(1200, seed=len(options) * 31 + len(writing), tags=writing.pop("tags", False),
                       **({"start": writing.pop("start")} if "start" in writing else {}))
    source = tmp_path / f"export.{kind}"
    (_write_csv if kind == "csv" else _write_parquet)(frame, source, **writing)
    output = tmp_path / f"kept.{kind}"

    # 37-row chunks: chunk boundaries fall inside every tag's series.
    done = run_cli(tmp_path, "compress", source, "-o", output, "--chunk-size", 37, *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""

    if kind == "csv":
        timestamp = call.get("names", {}).get("timestamp", "Timestamp")
        positions = expected_positions(read_csv_as_pandas(source, timestamp), **call)
        lines = csv_lines(source)
        # The kept lines, text for text, in input order.
        assert csv_lines(output) == [lines[0]] + [lines[1 + p] for p in positions]
    else:
        positions = expected_positions(pd.read_parquet(source), **call)
        written = pq.read_table(output)
        assert written.schema.equals(pq.read_table(source).schema, check_metadata=True)
        assert written.equals(pq.read_table(source).take(pa.array(positions)))
    assert 0 < len(positions) < len(frame)
    figures = summary(done.stdout)
    assert count(figures["rows in"]) == len(frame)
    assert count(figures["rows out"]) == len(positions)
    assert figures["ratio"].startswith(f"{len(frame) / len(positions):.1f}:1")
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted([source.name, output.name])


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_a_million_rows_in_small_chunks_give_the_rows_of_one_in_memory_call(tmp_path, kind):
    rows = 1_000_000
    frame = make_frame(rows, seed=7, tags=True)
    source = tmp_path / f"big.{kind}"
    if kind == "csv":
        frame.to_csv(source, index=False)
    else:
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), source, row_group_size=100_000)
    for options, call in ((["--dead-band", "0.4"], {}), (["--by", "Tag", "--dead-band", "0.4"], {"by": "Tag"})):
        output = tmp_path / f"kept.{kind}"
        done = run_cli(tmp_path, "compress", source, "-o", output, "--chunk-size", 4099, "--force", *options)
        assert done.returncode == 0, done.stderr
        if kind == "csv":
            positions = expected_positions(read_csv_as_pandas(source), dead_band=0.4, **call)
            written = pd.read_csv(output, **PRECISE)
            expected = pd.read_csv(source, **PRECISE).iloc[positions].reset_index(drop=True)
            pd.testing.assert_frame_equal(written, expected)
        else:
            positions = expected_positions(pd.read_parquet(source), dead_band=0.4, **call)
            assert pq.read_table(output).equals(pq.read_table(source).take(pa.array(positions)))
        assert count(summary(done.stdout)["rows out"]) == len(positions)


def test_force_replaces_an_existing_output(tmp_path):
    frame = make_frame(300, seed=3)
    source, output = tmp_path / "in.csv", tmp_path / "out.csv"
    frame.to_csv(source, index=False)
    output.write_text("old content\n")
    done = run_cli(tmp_path, "compress", source, "-o", output, "--dead-band", "0.5", "--force")
    assert done.returncode == 0, done.stderr
    positions = expected_positions(read_csv_as_pandas(source), dead_band=0.5)
    lines = csv_lines(source)
    assert csv_lines(output) == [lines[0]] + [lines[1 + p] for p in positions]


def test_default_output_name_and_the_console_script(tmp_path):
    script = pathlib.Path(sysconfig.get_path("scripts")) / "dead-band"
    assert script.exists(), f"the console script is not installed at {script}"
    make_frame(200, seed=5).to_csv(tmp_path / "line 4.csv", index=False)
    done = subprocess.run([str(script), "compress", "line 4.csv", "--dead-band", "1"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "line 4.compressed.csv").is_file()
    assert summary(done.stdout)["written"] == "line 4.compressed.csv"


def test_progress_bar_on_a_terminal_only(tmp_path):
    make_frame(3000, seed=11).to_csv(tmp_path / "in.csv", index=False)
    arguments = command("compress", "in.csv", "--chunk-size", "100")

    controller, terminal = pty.openpty()
    with subprocess.Popen(arguments + ["-o", "a.csv"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=terminal) as child:
        os.close(terminal)
        drawn = b""
        while True:
            try:
                piece = os.read(controller, 4096)
            except OSError:  # the terminal closes when the child ends
                break
            if not piece:
                break
            drawn += piece
        stdout = child.stdout.read().decode()
    os.close(controller)
    assert child.returncode == 0
    # tqdm's bar: the share, the bytes read, the rate and the rows.
    assert re.search(rb"\rcompressing: 100%\|.*\| [0-9.]+k/[0-9.]+k \[.*B/s, 3,000 rows\]", drawn), drawn[-300:]
    assert count(summary(stdout)["rows in"]) == 3000

    piped = run_cli(tmp_path, "compress", "in.csv", "--chunk-size", "100", "-o", "b.csv")
    assert piped.returncode == 0
    assert piped.stderr == ""
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()


# ---------------------------------------------------------------------------
# Bad input: one line on standard error, a non-zero status, no output file


def _good_csv(path, rows=400):
    make_frame(rows, seed=1).to_csv(path, index=False)


def _csv_with_cell(column, row, text):
    """A good CSV of 400 rows with data row `row` (1-based) of `column` replaced."""
    def write(path):
        frame = make_frame(400, seed=1).astype({"Timestamp": str, "Value": str, "Quality": str})
        frame.loc[row - 1, column] = text
        frame.to_csv(path, index=False)
    return write


def _csv_without(column):
    return lambda path: make_frame(50, seed=1).drop(columns=[column]).to_csv(path, index=False)


def _parquet_with(column, values):
    def write(path):
        frame = make_frame(50, seed=1)
        frame[column] = values(frame)
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path)
    return write


def _existing_output(path):
    _good_csv(path)
    (path.parent / "out.csv").write_text("keep me\n")


BAD_INPUT = [
    # id, writes INPUT (or None), arguments, message, status
    ("missing-file", None, ["compress", "in.csv"], r"in\.csv: no such file", 1),
    ("missing-column", _csv_without("Quality"), ["compress", "in.csv"], r"missing column 'Quality'", 1),
    ("missing-tag-column", _good_csv, ["compress", "in.csv", "--by", "Site"], r"missing column 'Site'", 1),
    ("missing-renamed-column", _good_csv, ["compress", "in.csv", "--value-column", "reading"],
     r"missing column 'reading' \(columns found: 'Timestamp', 'Value', 'Quality'\)", 1),
    # Late in the file, with small chunks: rows were already written to the temporary file.
    ("unparsable-timestamp", _csv_with_cell("Timestamp", 333, "not a time"),
     ["compress", "in.csv", "--chunk-size", "50"],
     r"cannot parse timestamp 'not a time' in column 'Timestamp' at row 333", 1),
    ("missing-timestamp", _csv_with_cell("Timestamp", 120, ""), ["compress", "in.csv", "--chunk-size", "50"],
     r"missing timestamp '' in column 'Timestamp' at row 120", 1),
    ("non-numeric-value", _csv_with_cell("Value", 250, "high"), ["compress", "in.csv", "--chunk-size", "64"],
     r"non-numeric value 'high' in column 'Value' at row 250", 1),
    ("non-integer-quality", _csv_with_cell("Quality", 399, "192.5"), ["compress", "in.csv"],
     r"non-integer quality '192.5' in column 'Quality' at row 399", 1),
    ("empty-file", lambda path: path.write_bytes(b""), ["compress", "in.csv"], r"in\.csv: the file is empty", 1),
    ("unknown-extension", _good_csv, ["compress", "in.txt"], r"in\.txt: cannot tell the format", 1),
    ("existing-output", _existing_output, ["compress", "in.csv", "-o", "out.csv"],
     r"out\.csv: already exists: use --force", 1),
    ("output-is-input", _good_csv, ["compress", "in.csv", "-o", "in.csv", "--force"],
     r"the output would replace the input", 1),
    ("output-directory-missing", _good_csv, ["compress", "in.csv", "-o", "nowhere/out.csv"],
     r"nowhere: no such directory", 1),
    ("output-of-no-format", _good_csv, ["compress", "in.csv", "-o", "kept.txt"],
     r"kept\.txt: the output's name tells no format: give it a \.csv, \.csv\.gz, \.csv\.zst or \.parquet "
     r"name, or --format$", 2),
    ("negative-dead-band", _good_csv, ["compress", "in.csv", "--dead-band", "-0.5"],
     r"argument --dead-band: '-0.5': a dead band must be a finite number, 0 or more", 2),
    ("non-numeric-dead-band", _good_csv, ["compress", "in.csv", "--dead-band", "wide"],
     r"'wide' is not a dead band", 2),
    ("non-numeric-percent", _good_csv, ["compress", "in.csv", "--dead-band", "x%"], r"'x%' is not a dead band", 2),
    ("nan-dead-band", _good_csv, ["compress", "in.csv", "--dead-band", "nan"], r"a dead band must be a finite", 2),
    ("negative-min-time", _good_csv, ["compress", "in.csv", "--min-time", "-1"],
     r"argument --min-time: '-1': a time limit must be 0 seconds or more", 2),
    ("infinite-min-time", _good_csv, ["compress", "in.csv", "--min-time", "inf"],
     r"'inf' is not a usable number of seconds", 2),
    ("nan-max-time", _good_csv, ["compress", "in.csv", "--max-time", "nan"], r"'nan' is not a usable number", 2),
    ("non-numeric-max-time", _good_csv, ["compress", "in.csv", "--max-time", "hourly"],
     r"'hourly' is neither a number of seconds nor a duration", 2),
    ("zero-chunk-size", _good_csv, ["compress", "in.csv", "--chunk-size", "0"], r"chunk size must be a whole", 2),
    ("not-parquet", lambda path: path.write_text("Timestamp,Value,Quality\n"), ["compress", "in.parquet"],
     r"in\.parquet: not a readable Parquet file", 1),
    ("parquet-unparsable-timestamp", _parquet_with("Timestamp", lambda f: ["2024-01-01 00:00"] * 49 + ["soon"]),
     ["compress", "in.parquet"], r"cannot parse timestamp 'soon' in column 'Timestamp' at row 50", 1),
    ("parquet-missing-quality", _parquet_with("Quality", lambda f: pd.array([192] * 10 + [None] * 40, "Int64")),
     ["compress", "in.parquet"], r"missing quality '' in column 'Quality' at row 11", 1),
    ("parquet-float-timestamps", _parquet_with("Timestamp", lambda f: np.linspace(0, 1, len(f))),
     ["compress", "in.parquet"], r"timestamps must be datetimes or integer epoch milliseconds", 1),
    ("tune-missing-file", None, ["tune", "in.csv"], r"in\.csv: no such file", 1),
    ("tune-target-below-one", _good_csv, ["tune", "in.csv", "--target-ratio", "0.5"],
     r"the target ratio is rows in per row kept, 1 or more", 2),
    ("tune-negative-dead-band", _good_csv, ["tune", "in.csv", "--dead-band", "0.1,-2"],
     r"'-2': a dead band must be a finite number", 2),
    ("unknown-command", None, ["squeeze", "in.csv"], r"invalid choice: 'squeeze'", 2),
]


@pytest.mark.parametrize("write, arguments, message, status", [case[1:] for case in BAD_INPUT],
                         ids=[case[0] for case in BAD_INPUT])
def test_bad_input_is_one_line_and_a_status_and_leaves_no_file(tmp_path, write, arguments, message, status):
    source = tmp_path / arguments[1] if len(arguments) > 1 else None
    if write is not None:
        write(source)
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}

    done = run_cli(tmp_path, *arguments)

    assert done.returncode == status
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("dead-band") and "error:" in lines[0]
    assert re.search(message, lines[0]), lines[0]
    assert done.stdout == ""
    # Nothing new, nothing changed: no partial output, no temporary file.
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


# ---------------------------------------------------------------------------
# tune


def tune_table(stdout):
    return list(csv.DictReader(io.StringIO(stdout)))


def rising_series(path, rows=3000, seed=4):
    """A drifting, never falling value (a totaliser, a slowly fouling filter)
    at strictly increasing times, with quality changes."""
    rng = np.random.default_rng(seed)
    stamps = np.datetime64("2024-05-01T00:00:00", "ms") + np.cumsum(rng.integers(1, 4000, rows)).astype(
        "timedelta64[ms]")
    values = np.cumsum(rng.exponential(0.05, rows) * (rng.random(rows) < 0.7))
    quality = np.where((np.arange(rows) // 400) % 3 == 2, 64, 192)
    frame = pd.DataFrame({"Timestamp": stamps, "Value": values, "Quality": quality})
    frame.to_csv(path, index=False)
    return read_csv_as_pandas(path)


def test_tune_sweep_keeps_fewer_rows_as_the_band_grows_within_the_error_bound(tmp_path):
    frame = rising_series(tmp_path / "in.csv")
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--max-time", "600")
    assert done.returncode == 0, done.stderr
    table = tune_table(done.stdout)
    assert [float(row["percent"]) for row in table] == [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10]

    kept = [int(row["rows_kept"]) for row in table]
    # Not a law of dead-band compression in general (a wider band can lock
    # onto another reference and keep more rows of an oscillation), but it
    # is for a series that never falls, at increasing times: each retained
    # row of the wider band comes no earlier than that of the narrower one.
    assert kept == sorted(kept, reverse=True)
    assert kept[0] > kept[-1]
    for row in table:
        dead_band = float(row["dead_band"])
        assert dead_band == percent_of_span(float(row["percent"]), frame["Value"])
        assert int(row["rows_kept"]) == len(dead_band_tools.select(
            frame["Timestamp"], frame["Value"], frame["Quality"], dead_band=dead_band, max_time=600))
        assert float(row["share"]) == int(row["rows_kept"]) / len(frame)
        # A row that is not kept differs from the held value by a difference
        # whose single-precision rounding is at most the dead band: the
        # double difference exceeds it by at most a relative 2**-24 (plus
        # half the smallest subnormal float near 0).  This bound needs
        # min_time = 0 and no repeated timestamp: a row inside min_time of
        # the last kept one, or at its very time, is dropped whatever its
        # value.  max_time and quality changes only add kept rows.
        assert 0 <= float(row["hold_mean_error"]) <= float(row["hold_max_error"])
        assert float(row["hold_max_error"]) <= dead_band * (1 + 2.0**-23) + 2.0**-149


@pytest.mark.parametrize("min_time, kept, max_error, mean_error, beyond_band", [
    (0, 3, 0.4, 0.6 / 5, False),
    # min_time drops the jump at t=2 s and the fall at t=4 s: the errors
    # exceed the dead band, and tune reports them as they are, with a note.
    (2.5, 2, 1.1, 2.5 / 5, True),
])
def test_tune_errors_of_a_step_hold_reconstruction(tmp_path, min_time, kept, max_error, mean_error, beyond_band):
    (tmp_path / "in.csv").write_text("Timestamp,Value,Quality\n" + "".join(
        f"2024-01-01 00:00:0{second},{value},192\n" for second, value in enumerate([0.0, 0.4, 1.0, 1.2, 0.1])))
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--dead-band", "0.5", "--min-time", min_time)
    assert done.returncode == 0, done.stderr
    [row] = tune_table(done.stdout)
    assert (int(row["rows_in"]), int(row["rows_kept"])) == (5, kept)
    assert float(row["hold_max_error"]) == pytest.approx(max_error, rel=1e-12)
    assert float(row["hold_mean_error"]) == pytest.approx(mean_error, rel=1e-12)
    text = run_cli(tmp_path, "tune", "in.csv", "--dead-band", "0.5", "--min-time", min_time)
    assert ("some errors exceed the dead band" in text.stdout) == beyond_band


def test_tune_suggests_the_smallest_dead_band_that_reaches_the_target(tmp_path):
    rising_series(tmp_path / "in.csv")
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--target-ratio", "8", "--max-time", "inf")
    table = tune_table(done.stdout)
    ratios = [float(row["ratio"]) for row in table]
    first = next(index for index, ratio in enumerate(ratios) if ratio >= 8)
    assert 0 < first < len(table) - 1
    assert [row["suggested"] for row in table] == ["yes" if index == first else "" for index in range(len(table))]

    text = run_cli(tmp_path, "tune", "in.csv", "--target-ratio", "8", "--max-time", "inf")
    assert text.returncode == 0
    assert f"suggested: --dead-band {float(table[first]['percent']):g}%" in text.stdout
    unreachable = run_cli(tmp_path, "tune", "in.csv", "--target-ratio", "1e9")
    assert unreachable.returncode == 0
    assert "no dead band can reach 1e+09:1" in unreachable.stdout


def test_tune_by_tag_takes_each_tags_span(tmp_path):
    frame = make_frame(2000, seed=9, tags=True)
    frame.to_csv(tmp_path / "in.csv", index=False)
    frame = read_csv_as_pandas(tmp_path / "in.csv")
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--per-tag", "--csv", "--dead-band", "5%,1%")
    assert done.returncode == 0, done.stderr
    table = tune_table(done.stdout)
    assert [(row["tag"], row["percent"]) for row in table] == [
        (tag, percent) for tag in frame["Tag"].unique() for percent in ("1.0", "5.0")]
    for row in table:
        group = frame[frame["Tag"] == row["tag"]].reset_index(drop=True)
        assert float(row["dead_band"]) == percent_of_span(float(row["percent"]), group["Value"])
        positions = expected_positions(group, percent=float(row["percent"]))
        assert int(row["rows_kept"]) == len(positions)


# ---------------------------------------------------------------------------
# demo


def read_png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    assert data[-8:-4] == b"IEND"
    return len(data), width, height


def sample_frame():
    path = pathlib.Path(dead_band_tools.__file__).parent / "data" / "machine_temperature.csv"
    frame = read_csv_as_pandas(path)
    assert len(frame) == 22_695 and set(frame["Quality"]) == {0, 64, 192}
    return frame


@pytest.mark.parametrize("options, limits, deviation", [
    ([], dict(dead_band=2), 2.0),
    (["--dead-band", "1%", "--min-time", "600", "--max-time", "7200", "--deviation", "1.5%"],
     dict(percent=1.0, min_time=600, max_time=7200), "1.5%"),
])
def test_demo_draws_a_png_and_reports_what_a_direct_call_retains(tmp_path, options, limits, deviation):
    pytest.importorskip("matplotlib")
    done = run_cli(tmp_path, "demo", "-o", "picture.png", *options)
    assert done.returncode == 0, done.stderr
    size, width, height = read_png_size(tmp_path / "picture.png")
    assert size > 50_000 and width >= 1000 and height >= 600

    frame = sample_frame()
    positions = expected_positions(frame, **limits)
    figures = summary(done.stdout)
    assert count(figures["rows in"]) == len(frame)
    assert count(figures["rows out"]) == len(positions)
    assert figures["ratio"].startswith(f"{len(frame) / len(positions):.1f}:1")

    times = {key: limits[key] for key in ("min_time", "max_time") if key in limits}
    door = dead_band_tools.compress_frame(frame, method="swinging-door", deviation=deviation, **times)
    assert figures["swinging door"].startswith(f"{len(door):,} rows kept, {len(frame) / len(door):.1f}:1")
    bound = deviation if isinstance(deviation, float) else percent_of_span(1.5, frame["Value"])
    largest = float(figures["door error"].split()[0])
    # Readings within min time of a kept row are passed over unchecked: no bound then.
    assert 0.9 * bound < largest and (limits.get("min_time") or largest <= bound * (1 + 1e-3))

    again = run_cli(tmp_path, "demo", "-o", "picture.png", *options)
    assert again.returncode == 1
    assert "picture.png: already exists: use --force" in again.stderr
    assert run_cli(tmp_path, "demo", "-o", "picture.png", "--force", *options).returncode == 0


@pytest.mark.parametrize("deviation", ["0", "-1", "nan", "two"])
def test_demo_refuses_a_bad_deviation(tmp_path, deviation):
    done = run_cli(tmp_path, "demo", "--deviation", deviation)
    assert done.returncode == 2 and "deviation" in done.stderr
    assert not list(tmp_path.glob("*.png"))


def test_demo_without_matplotlib_says_how_to_get_it(tmp_path):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('matplotlib is blocked for this test')\n")
    env = dict(os.environ, PYTHONPATH=str(blocker.parent))
    done = run_process(tmp_path, "demo", env=env)
    assert done.returncode == 0, done.stderr
    assert "matplotlib is not installed" in done.stdout and "[plot]" in done.stdout
    assert count(summary(done.stdout)["rows out"]) == len(expected_positions(sample_frame(), dead_band=2))
    assert not list(tmp_path.glob("*.png"))

"""`dead-band compress --method swinging-door` end to end: the kept lines are those of the in-memory API.

The command streams each series through its own door, in chunks, and
writes the kept lines in file order although a series' last row is decided
only by its next row or the end of the input: small chunks and tags that
fall silent for long put such rows many chunks back.
"""
import json

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import dead_band_tools
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

TWO_STAGES = "dead-band+swinging-door"
# Correctly rounded values, as the command reads them (pandas 3 reads them so by default).
PRECISE = {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}



def readings(rows, seed, tags=None):
    """A random walk on a 0.1 grid with a NaN, a quality change and a repeated time; with `tags`, each row
    belongs to one of them at random, each tag on its own scale."""
    rng = np.random.default_rng(seed)
    stamps = np.datetime64("2024-03-01T00:00:00", "ms") + np.cumsum(rng.choice([0, 1000, 1000, 5000], rows)).astype(
        "timedelta64[ms]")
    values = np.round(np.cumsum(rng.normal(0, 0.4, rows)) + 20, 1)
    values[rows // 3] = np.nan
    quality = np.where(np.arange(rows) % 97 < 90, 192, 0).astype(np.int64)
    frame = pd.DataFrame({"Timestamp": stamps, "Value": values, "Quality": quality})
    if tags is not None:
        tag = rng.choice(np.array(tags), rows)
        frame["Value"] = np.round(frame["Value"] * np.where(tag == tags[0], 1.0, 10.0), 1)
        frame.insert(0, "Tag", tag)
    return frame


def ramp():
    stamps = np.datetime64("2024-01-01", "ms") + np.arange(10).astype("timedelta64[s]")
    return pd.DataFrame({"Timestamp": stamps, "Value": 0.5 * np.arange(10), "Quality": np.full(10, 192)})


def silent_tag():
    """Tag B: two rows at the start and one at the end, tag A in between; B's held row waits for the end."""
    frame = readings(60, seed=5, tags=("A",))
    frame.loc[[0, 1, 59], "Tag"] = "B"
    return frame


def written_csv(path, frame):
    frame.to_csv(path, index=False, date_format="%Y-%m-%dT%H:%M:%S.%fZ")
    return path


def read_back(path):
    frame = pd.read_csv(path, **PRECISE)
    frame["Timestamp"] = pd.to_datetime(frame["Timestamp"], format="ISO8601").dt.tz_localize(None).astype(
        "datetime64[ms]")
    return frame


def expected_lines(path, frame, by, **options):
    """The header and the lines of the rows that compress_frame (compress_tags with `by`) keeps of `frame`."""
    call = dead_band_tools.compress_frame if by is None else dead_band_tools.compress_tags
    extra = {} if by is None else {"by": by}
    kept = call(frame.reset_index(drop=True), **extra, **options).index.to_numpy()
    lines = path.read_text().splitlines(keepends=True)
    return "".join([lines[0], *(lines[1 + row] for row in kept)]), len(kept)


CASES = [
    pytest.param(ramp, [], {"deviation": 0.25}, None, id="a ramp keeps its two ends"),
    pytest.param(lambda: readings(500, 1), [], {"deviation": 0.5}, None, id="walk"),
    pytest.param(lambda: readings(500, 2), ["--deviation", "3%"], {"deviation": "3%"}, None, id="percentage"),
    pytest.param(lambda: readings(500, 3), ["--variant", "classic"], {"deviation": 0.5, "variant": "classic"}, None,
                 id="classic"),
    pytest.param(lambda: readings(500, 4), ["--max-time", "20", "--min-time", "2"],
                 {"deviation": 0.5, "max_time": 20, "min_time": 2}, None, id="time limits"),
    pytest.param(lambda: readings(500, 6), ["--dead-band", "0.3"],
                 {"method": TWO_STAGES, "dead_band": 0.3, "deviation": 0.5}, None, id="two stages"),
    pytest.param(lambda: readings(500, 7, ("A", "B")), [], {"deviation": 0.5}, "Tag", id="two tags interleaved"),
    pytest.param(lambda: readings(500, 8, ("A", "B", "C")), ["--deviation", "2%"], {"deviation": "2%"}, "Tag",
                 id="percentage of each tag's span"),
    pytest.param(lambda: readings(500, 9, ("A", "B")), ["--dead-band", "1%"],
                 {"method": TWO_STAGES, "dead_band": "1%", "deviation": 0.5}, "Tag", id="two stages by tag"),
    pytest.param(silent_tag, [], {"deviation": 0.5}, "Tag", id="a tag silent until the end"),
    pytest.param(lambda: readings(500, 12), ["--variant", "reach"], {"deviation": 0.5, "variant": "reach"}, None,
                 id="reach"),
    pytest.param(lambda: readings(500, 13, ("A", "B")), ["--variant", "reach", "--max-time", "inf"],
                 {"deviation": 2.0, "variant": "reach", "max_time": float("inf")}, "Tag",
                 id="reach by tag, trails across chunks"),
    pytest.param(lambda: readings(500, 14), ["--dead-band", "0.3", "--min-time", "3"],
                 {"method": TWO_STAGES, "dead_band": 0.3, "deviation": 0.5, "min_time": 3}, None,
                 id="two stages with min time"),
    pytest.param(lambda: readings(500, 15, ("A", "B")), ["--dead-band", "0.2", "--variant", "reach",
                                                         "--min-time", "2"],
                 {"method": TWO_STAGES, "dead_band": 0.2, "deviation": 1.0, "variant": "reach", "min_time": 2},
                 "Tag", id="two stages by tag, reach"),
]


@pytest.mark.parametrize("make, options, api, by", CASES)
@pytest.mark.parametrize("chunk_size", [1, 7, 100_000])
def test_the_kept_lines_are_those_of_the_api_in_file_order(tmp_path, make, options, api, by, chunk_size):
    frame = make()
    source = written_csv(tmp_path / "in.csv", frame)
    if "--deviation" not in options:
        options = ["--deviation", api["deviation"], *options]
    by_options = [] if by is None else ["--by", by]
    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--method", api.get("method", "swinging-door"),
                   "--chunk-size", chunk_size, "--quiet", *options, *by_options)
    assert done.returncode == 0, done.stderr
    api = {"method": "swinging-door", **api}
    text, kept = expected_lines(source, read_back(source), by, **api)
    assert (tmp_path / "out.csv").read_text() == text
    assert 2 <= kept < len(frame) or len(frame) == 10
    if make is ramp:
        assert kept == 2


@pytest.mark.parametrize("method, max_time, told", [
    ("swinging-door", "3600", True),
    (TWO_STAGES, "3600", True),
    ("swinging-door", "inf", False),
    # The dead band keeps every second hourly row: not every row.
    ("dead-band", "3600", False),
])
def test_the_summary_says_when_max_time_makes_the_door_keep_every_row(tmp_path, method, max_time, told):
    stamps = np.datetime64("2024-01-01", "ms") + (np.arange(48) * 3_600_000).astype("timedelta64[ms]")
    frame = pd.DataFrame({"Timestamp": stamps, "Value": np.sin(np.arange(48) / 5.0), "Quality": 192})
    source = written_csv(tmp_path / "in.csv", frame)
    deviation = [] if method == "dead-band" else ["--deviation", "100"]
    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--method", method, *deviation, "--max-time",
                   max_time)
    assert done.returncode == 0, done.stderr
    said = "every row: kept: where --max-time 3600 is at most the sampling interval, the swinging door keeps"
    assert (said in done.stdout) == told


def test_parquet_by_tag_keeps_the_rows_of_the_api(tmp_path):
    frame = readings(3000, 11, ("A", "B", "C"))
    frame.to_parquet(tmp_path / "in.parquet", index=False)
    done = run_cli(tmp_path, "compress", "in.parquet", "--method", TWO_STAGES, "--dead-band", "0.2",
                   "--deviation", "1%", "--by", "Tag", "--chunk-size", 50, "--quiet")
    assert done.returncode == 0, done.stderr
    written = pq.read_table(tmp_path / "in.compressed.parquet").to_pandas()
    expected = dead_band_tools.compress_tags(frame, method=TWO_STAGES, dead_band=0.2, deviation="1%")
    pd.testing.assert_frame_equal(written, expected.reset_index(drop=True), check_dtype=False)


@pytest.mark.parametrize("options, shown, recorded", [
    (["--deviation", "0.5"], {"method": "swinging-door", "deviation": "0.5", "variant": "strict"},
     {"method": "swinging-door", "deviation": "0.5", "dead_band": None, "variant": "strict"}),
    (["--method", TWO_STAGES, "--deviation", "2%", "--dead-band", "0.1", "--variant", "classic"],
     {"method": TWO_STAGES, "dead band": "0.1", "variant": "classic"},
     {"method": TWO_STAGES, "deviation": "2%", "dead_band": "0.1", "variant": "classic"}),
    ([], {"method": "dead-band", "dead band": "1e-06"},
     {"method": "dead-band", "deviation": None, "dead_band": "1e-06", "variant": None}),
])
def test_the_summary_names_the_method_and_the_deviation(tmp_path, options, shown, recorded):
    frame = readings(300, 12)
    source = written_csv(tmp_path / "in.csv", frame)
    method = [] if not options or options[0] == "--method" else ["--method", "swinging-door"]
    done = run_cli(tmp_path, "compress", source, *method, *options, "--summary-json", "summary.json")
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(":", 1) for line in done.stdout.splitlines() if ":" in line)
    assert {key: lines[key].strip() for key in shown} == shown
    if "2%" in options:
        values = frame["Value"].to_numpy()
        span = np.nanmax(values) - np.nanmin(values)
        # Both numbers exactly, in as few digits as that takes.
        given, found, resolved = lines["deviation"].strip().replace(" of the span ", " = ").split(" = ")
        assert (given, float(found), float(resolved)) == ("2%", span, 2 / 100 * span)
        assert len(found) <= len(repr(float(span))) and len(resolved) <= len(repr(2 / 100 * span))
    record = json.loads((tmp_path / "summary.json").read_text())
    assert {key: record[key] for key in recorded} == recorded
    assert record["rows_out"] == len(pd.read_csv(tmp_path / "in.compressed.csv"))


@pytest.mark.parametrize("command", ["compress", "tune"])
def test_a_percentage_of_a_tiny_span_is_refused_in_one_line(tmp_path, command):
    stamps = np.datetime64("2024-01-01", "ms") + np.arange(20).astype("timedelta64[s]")
    frame = pd.DataFrame({"Timestamp": stamps, "Value": np.arange(20) * 1e-290, "Quality": 192})
    source = written_csv(tmp_path / "in.csv", frame)
    output = ["-o", "out.csv"] if command == "compress" else []
    done = run_cli(tmp_path, command, source, *output, "--method", "swinging-door", "--deviation", "1%")
    assert done.returncode == 1
    assert done.stderr.startswith("dead-band: error: deviation = '1%' of the span of the values")
    assert "below 2**-900" in done.stderr and "unexpected" not in done.stderr
    assert not (tmp_path / "out.csv").exists()


def test_the_default_method_writes_what_it_wrote_before(tmp_path):
    source = written_csv(tmp_path / "in.csv", readings(400, 13, ("A", "B")))
    plain = run_cli(tmp_path, "compress", source, "-o", "plain.csv", "--dead-band", "0.4", "--by", "Tag")
    named = run_cli(tmp_path, "compress", source, "-o", "named.csv", "--dead-band", "0.4", "--by", "Tag",
                    "--method", "dead-band")
    assert plain.returncode == named.returncode == 0, plain.stderr + named.stderr
    assert (tmp_path / "plain.csv").read_bytes() == (tmp_path / "named.csv").read_bytes()
    text, _ = expected_lines(source, read_back(source), "Tag", dead_band=0.4)
    assert (tmp_path / "plain.csv").read_text() == text


@pytest.mark.parametrize("options, message", [
    (["--deviation", "0.5"], "--deviation applies to --method swinging-door"),
    (["--variant", "classic"], "--variant applies to --method swinging-door"),
    (["--method", "swinging-door"], "--method swinging-door needs --deviation"),
    (["--method", TWO_STAGES, "--dead-band", "1"], f"--method {TWO_STAGES} needs --deviation"),
    (["--method", "swinging-door", "--deviation", "1", "--dead-band", "1"], "--dead-band applies to"),
    (["--method", "swinging-door", "--deviation", "0"], "a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "-1"], "a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "0%"], "a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "inf"], "a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "nan"], "a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "half"], "is not a deviation"),
    (["--method", "swinging-door", "--deviation", "1e-300"], "a deviation below 2**-900"),
    (["--method", "swinging", "--deviation", "1"], "invalid choice: 'swinging'"),
    (["--method", "swinging-door", "--deviation", "1", "--variant", "exact"], "invalid choice: 'exact'"),
])
def test_bad_method_options_are_usage_errors(tmp_path, options, message):
    source = written_csv(tmp_path / "in.csv", readings(20, 14))
    done = run_cli(tmp_path, "compress", source, *options)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "in.compressed.csv").exists()


@pytest.mark.parametrize("variant", ["strict", "classic"])
def test_epoch_seconds_with_fractions_and_no_quality(tmp_path, variant):
    """The door reads the timestamps in the unit given, and a file without a quality column as one quality."""
    rng = np.random.default_rng(21)
    seconds = 1.7e9 + np.cumsum(rng.choice([0.25, 1.0, 2.5, 40.0], 400))
    values = np.round(np.cumsum(rng.normal(0, 0.4, 400)), 2)
    pd.DataFrame({"timestamp": seconds, "value": values}).to_csv(tmp_path / "in.csv", index=False)
    done = run_cli(tmp_path, "compress", "in.csv", "-o", "out.csv", "--method", "swinging-door", "--deviation",
                   "0.5", "--variant", variant, "--timestamp-column", "timestamp", "--value-column", "value",
                   "--no-quality", "--timestamp-unit", "s", "--max-time", "30", "--chunk-size", 7, "--quiet")
    assert done.returncode == 0, done.stderr
    kept = dead_band_tools.swinging_door(seconds, values, deviation=0.5, variant=variant, max_time=30, unit="s")
    lines = (tmp_path / "in.csv").read_text().splitlines(keepends=True)
    assert (tmp_path / "out.csv").read_text() == "".join([lines[0], *(lines[1 + row] for row in kept)])
    assert 2 < len(kept) < 400


def many_tags(rows, tags, seed):
    """`tags` tags at random, each on its own scale, with NaN, two qualities and repeated times."""
    frame = readings(rows, seed)
    rng = np.random.default_rng(seed)
    names = np.array([f"T{number:03d}" for number in range(tags)])
    codes = rng.integers(0, tags, rows)
    frame["Value"] = np.round(frame["Value"] * (1 + codes % 5), 1)
    frame.insert(0, "Tag", names[codes])
    return frame


@pytest.mark.parametrize("method, options, api", [
    ("swinging-door", ["--deviation", "0.5"], {"deviation": 0.5}),
    ("swinging-door", ["--deviation", "0.7", "--variant", "classic", "--min-time", "1", "--max-time", "12"],
     {"deviation": 0.7, "variant": "classic", "min_time": 1, "max_time": 12}),
    ("swinging-door", ["--deviation", "4%"], {"deviation": "4%"}),
    (TWO_STAGES, ["--deviation", "0.5", "--dead-band", "0.4", "--max-time", "30"],
     {"deviation": 0.5, "dead_band": 0.4, "max_time": 30}),
    (TWO_STAGES, ["--deviation", "1", "--dead-band", "2%", "--variant", "classic", "--min-time", "2"],
     {"deviation": 1.0, "dead_band": "2%", "variant": "classic", "min_time": 2}),
])
@pytest.mark.parametrize("chunk_size", [1, 777])
def test_many_tags_keep_the_rows_of_the_api_in_file_order(tmp_path, method, options, api, chunk_size):
    """Rows of tags that stay undecided over many chunks, with kept rows of other tags after them."""
    rows = 800 if chunk_size == 1 else 6000
    source = written_csv(tmp_path / "in.csv", many_tags(rows, 150, seed=31))
    done = run_cli(tmp_path, "compress", source, "-o", "out.csv", "--method", method, "--by", "Tag",
                   "--chunk-size", chunk_size, "--quiet", *options)
    assert done.returncode == 0, done.stderr
    text, kept = expected_lines(source, read_back(source), "Tag", method=method, **api)
    assert (tmp_path / "out.csv").read_text() == text
    assert 150 < kept < rows

"""`dead-band plot`: a PNG and a self-contained HTML page of a file's rows,
the rows that compress keeps with the same options, and their line."""
import base64
import json
import re
import struct
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from dead_band_tools.cli.demo import demo_data_path
from support.cli import run_cli

pytestmark = pytest.mark.python_layer


def png_size(path):
    """(width, height) of a PNG file, after checking its signature and header chunk."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert data[-8:-4] == b"IEND"
    return struct.unpack(">II", data[16:24])


def page_traces(path):
    """The traces of the plotly figure in an HTML page, as its script holds them."""
    text = path.read_text(encoding="utf-8")
    start = re.compile(r'Plotly\.newPlot\(\s*"[^"]*",\s*').search(text)
    assert start is not None
    traces, _ = json.JSONDecoder().raw_decode(text, start.end())
    return text, traces


def numbers(trace):
    """A trace's y values: a typed array in base64 as plotly 6 writes a numpy array, or a JSON list (null for
    NaN)."""
    y = trace["y"]
    if isinstance(y, dict):
        return np.frombuffer(base64.b64decode(y["bdata"]), dtype=y["dtype"])
    return np.array([np.nan if value is None else value for value in y], dtype=np.float64)


def compressed(tmp_path, source, options):
    """The rows that `dead-band compress` keeps of `source` with `options`, read back."""
    output = tmp_path / ("kept" + ("".join(source.suffixes[-1:])))
    done = run_cli(tmp_path, "compress", source, "-o", output, "--force", "--quiet", *options)
    assert done.returncode == 0, done.stderr
    return pd.read_parquet(output) if output.suffix == ".parquet" else pd.read_csv(output, float_precision="round_trip")


SAMPLE_METHODS = [
    ("dead-band", ["--dead-band", "2"]),
    ("swinging-door", ["--method", "swinging-door", "--deviation", "2"]),
]


@pytest.mark.parametrize("method, options", SAMPLE_METHODS, ids=[method for method, _ in SAMPLE_METHODS])
def test_plot_draws_the_sample_as_png_and_as_a_self_contained_page(tmp_path, method, options):
    sample = demo_data_path()
    kept = compressed(tmp_path, sample, options)
    picture = run_cli(tmp_path, "plot", sample, "-o", "sample.png", *options)
    assert picture.returncode == 0, picture.stderr
    width, height = png_size(tmp_path / "sample.png")
    assert 800 <= width <= 3000 and 250 <= height <= 2000
    assert f"{len(kept):,} rows of 22,695 kept" in picture.stdout

    page = run_cli(tmp_path, "plot", sample, "-o", "sample.html", *options)
    assert page.returncode == 0, page.stderr
    text, traces = page_traces(tmp_path / "sample.html")
    # plotly.js is inside the page: no script is fetched from elsewhere.
    assert re.search(r"<script[^>]*\bsrc\s*=", text) is None and len(text) > 1_000_000
    raw, line, marks = traces
    original = pd.read_csv(sample, float_precision="round_trip")
    np.testing.assert_array_equal(numbers(raw), original["Value"].to_numpy())
    assert len(raw["x"]) == len(original)
    np.testing.assert_array_equal(numbers(marks), kept["Value"].to_numpy())
    assert pd.to_datetime(marks["x"]).equals(pd.to_datetime(kept["Timestamp"]).rename(None).pipe(pd.DatetimeIndex))
    assert line["line"]["shape"] == ("hv" if method == "dead-band" else "linear")


@pytest.fixture
def tags_file(tmp_path):
    """Four tags made of the sample, interleaved in time: epoch seconds, a NaN reading, tags of other scales."""
    sample = pd.read_csv(demo_data_path(), nrows=3000)
    seconds = pd.to_datetime(sample["Timestamp"]).astype("datetime64[s]").astype(np.int64).to_numpy()
    parts = []
    for number, (tag, scale) in enumerate([("TI-101", 1.0), ("FI-7", 0.01), ("PI-3", 30.0), ("LI-9", 2.0)]):
        part = pd.DataFrame({"Timestamp": seconds + number, "Tag": tag, "Value": sample["Value"] * scale,
                             "Quality": sample["Quality"]})
        parts.append(part)
    frame = pd.concat(parts).sort_values("Timestamp", kind="stable").reset_index(drop=True)
    frame.loc[frame.index[10], "Value"] = np.nan
    return frame


FILE_CASES = [
    ("csv", ["--dead-band", "1.5"]),
    ("parquet", ["--dead-band", "2%"]),
    ("csv", ["--method", "swinging-door", "--deviation", "1%"]),
    ("parquet", ["--method", "dead-band+swinging-door", "--dead-band", "0.5%", "--deviation", "2%",
                 "--max-time", "15min"]),
    # Percentages of a configured span, the same for every tag.
    ("csv", ["--dead-band", "1%", "--span", "300"]),
    ("parquet", ["--method", "swinging-door", "--deviation", "0.5%", "--low", "0", "--high", "2500"]),
]


@pytest.mark.parametrize("kind, options", FILE_CASES, ids=["csv-band", "parquet-percent", "csv-door",
                                                              "parquet-two-stages", "csv-span", "parquet-low-high"])
def test_plot_draws_the_rows_that_compress_keeps_of_each_tag(tmp_path, tags_file, kind, options):
    source = tmp_path / f"tags.{kind}"
    if kind == "csv":
        tags_file.to_csv(source, index=False)
    else:
        tags_file.to_parquet(source, index=False)
    reading = ["--by", "Tag", "--timestamp-unit", "s", *options]
    kept = compressed(tmp_path, source, reading)
    done = run_cli(tmp_path, "plot", source, "-o", "tags.html", "--tag", "PI-3", "--tag", "FI-7", *reading)
    assert done.returncode == 0, done.stderr
    text, traces = page_traces(tmp_path / "tags.html")
    assert len(traces) == 6
    assert ("percentages of the configured span" in text) == ("--span" in options or "--low" in options)
    for (raw, _, marks), tag in zip([traces[:3], traces[3:]], ["PI-3", "FI-7"]):
        own = kept[kept["Tag"] == tag]
        np.testing.assert_array_equal(numbers(marks), own["Value"].to_numpy())
        expected = pd.to_datetime(own["Timestamp"], unit="s")
        assert (pd.to_datetime(marks["x"]).to_numpy() == expected.to_numpy()).all()
        np.testing.assert_array_equal(numbers(raw), tags_file.loc[tags_file["Tag"] == tag, "Value"].to_numpy())
        assert f"{tag}: {len(own):,} rows of 3,000 kept" in done.stdout


def test_plot_draws_the_first_tags_when_none_is_named(tmp_path, tags_file):
    tags_file.to_csv(tmp_path / "tags.csv", index=False)
    done = run_cli(tmp_path, "plot", "tags.csv", "-o", "tags.png", "--by", "Tag", "--timestamp-unit", "s",
                   "--dead-band", "1")
    assert done.returncode == 0, done.stderr
    drawn = [line.split(":")[0] for line in done.stdout.splitlines() if " rows of " in line]
    assert drawn == ["TI-101", "FI-7", "PI-3"]
    assert "drawn: the first 3 tags of 4 (name others with --tag)" in done.stdout
    width, height = png_size(tmp_path / "tags.png")
    # A row of panels a tag.
    assert width >= 800 and height >= 3 * 250


@pytest.mark.parametrize("options, status, message", [
    (["-o", "out.svg"], 2, "give it a .png or .html name"),
    (["-o", "out.png", "--tag", "TI-101"], 2, "--tag names tags of the column that --by names"),
    (["-o", "out.png", "--deviation", "1"], 2, "--deviation applies to --method swinging-door"),
    (["-o", "out.png", "--method", "swinging-door"], 2, "--method swinging-door needs --deviation"),
    (["-o", "out.png", "--by", "Tag", "--tag", "TI-101", "--tag", "XX-1"], 1, "no rows of the tag 'XX-1' in column"),
    (["-o", "old.png"], 1, "old.png: already exists: use --force"),
])
def test_plot_refuses(tmp_path, tags_file, options, status, message):
    tags_file.to_csv(tmp_path / "tags.csv", index=False)
    (tmp_path / "old.png").write_bytes(b"kept")
    done = run_cli(tmp_path, "plot", "tags.csv", "--timestamp-unit", "s", *options)
    assert done.returncode == status and message in done.stderr
    assert not (tmp_path / "out.png").exists() and (tmp_path / "old.png").read_bytes() == b"kept"


@pytest.mark.parametrize("picture, library", [("out.png", "matplotlib"), ("out.html", "plotly")])
def test_plot_names_the_extra_when_its_library_is_missing(tmp_path, monkeypatch, picture, library):
    monkeypatch.setitem(sys.modules, library, None)
    done = run_cli(tmp_path, "plot", demo_data_path(), "-o", picture)
    assert done.returncode == 1
    assert f"needs {library}, which is not installed: pip install 'dead-band-compression[plot]'" in done.stderr
    assert not (tmp_path / picture).exists()


@pytest.mark.parametrize("step_ms", [1000, 20, 60_000])
def test_plot_of_short_spans_gives_no_library_warning(tmp_path, step_ms):
    # The detail around the largest error spans 240 rows: minutes of rows a second apart, and so on.
    rows = np.arange(1000)
    pd.DataFrame({"Timestamp": 1_700_000_000_000 + rows * step_ms, "Value": np.sin(rows / 30.0),
                  "Quality": 192}).to_csv(tmp_path / "short.csv", index=False)
    done = run_cli(tmp_path, "plot", "short.csv", "-o", "short.png", "--dead-band", "0.1")
    assert done.returncode == 0 and done.stderr == ""
    png_size(tmp_path / "short.png")


def test_the_plot_module_loads_no_heavy_library_until_it_runs():
    # The parser imports it to register the command: --help must not pay for pandas or the plotting libraries.
    loaded = subprocess.run([sys.executable, "-c", "import sys, dead_band_tools.cli.plot; print(*sorted("
                             "name for name in ('numpy', 'pandas', 'pyarrow', 'matplotlib', 'plotly') "
                             "if name in sys.modules))"], capture_output=True, text=True, check=True)
    assert loaded.stdout.strip() == ""

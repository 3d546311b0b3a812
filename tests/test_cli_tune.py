"""`dead-band tune` end to end: the error figures of both reconstructions
against `error_stats`, the rows kept against `select` and `swinging_door`,
NaN readings, the cap that max time puts on the ratio, the per-tag table and
the limits file it writes."""
import csv
import io

import numpy as np
import pandas as pd
import pytest

import dead_band_tools
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

HOUR_MS = 3_600_000



def table(stdout):
    return list(csv.DictReader(io.StringIO(stdout)))


def write_series(path, stamps, values, qualities=None, tags=None):
    """A CSV of epoch-millisecond timestamps (read back exactly as written)."""
    frame = pd.DataFrame({"Timestamp": np.asarray(stamps, dtype=np.int64), "Value": values,
                          "Quality": 192 if qualities is None else qualities})
    if tags is not None:
        frame.insert(1, "Tag", tags)
    frame.to_csv(path, index=False, float_format="%.17g")
    return frame


def walk(rows, seed, scale=1.0, nans=0):
    """A noisy random walk at irregular, strictly increasing times, with a
    few quality changes and `nans` NaN readings."""
    rng = np.random.default_rng(seed)
    stamps = 1_700_000_000_000 + np.cumsum(rng.integers(200, 90_000, rows))
    values = scale * np.cumsum(rng.normal(0.0, 1.0, rows))
    values[rng.choice(rows, nans, replace=False)] = np.nan
    qualities = np.where((np.arange(rows) // 150) % 4 == 3, 64, 192)
    return stamps, values, qualities


def kept_rows(method, frame, setting, variant="strict"):
    arguments = (frame["Timestamp"].to_numpy(), frame["Value"].to_numpy(), frame["Quality"].to_numpy())
    if method == "swinging-door":
        return dead_band_tools.swinging_door(*arguments, deviation=setting, max_time=600, variant=variant)
    return dead_band_tools.select(*arguments, dead_band=setting, max_time=600)


def check_row(row, method, frame, setting, variant="strict"):
    """A row of the table against the in-memory API on the same rows."""
    positions = kept_rows(method, frame, setting, variant)
    assert int(row["rows_in"]) == len(frame)
    assert int(row["rows_kept"]) == len(positions)
    assert int(row["nan_readings"]) == int(frame["Value"].isna().sum())
    kept = frame.iloc[positions]
    for reconstruction in ("hold", "linear"):
        expected = dead_band_tools.error_stats(frame, kept, method=reconstruction)
        assert float(row[f"{reconstruction}_max_error"]) == pytest.approx(expected.max, rel=1e-9, abs=1e-12)
        assert float(row[f"{reconstruction}_mean_error"]) == pytest.approx(expected.mean, rel=1e-9, abs=1e-12)


SWEEPS = [
    ("dead-band", ["--dead-band", "0.5,2,8"], (0.5, 2, 8)),
    ("swinging-door", ["--method", "swinging-door", "--deviation", "0.5,2,8"], (0.5, 2, 8)),
]


@pytest.mark.parametrize("chunk_size", [7, 100_000])
@pytest.mark.parametrize("method, options, settings", SWEEPS, ids=[sweep[0] for sweep in SWEEPS])
def test_both_reconstructions_errors_match_error_stats(tmp_path, method, options, settings, chunk_size):
    # Chunks of 7 rows split the runs of dropped rows, so the linear errors
    # are carried from chunk to chunk; NaN readings are not compared.
    frame = write_series(tmp_path / "in.csv", *walk(1500, seed=3, nans=12))
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--max-time", "600", "--chunk-size", chunk_size, *options)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    assert [float(row["deviation" if method == "swinging-door" else "dead_band"]) for row in rows] == list(settings)
    for row, setting in zip(rows, settings):
        check_row(row, method, frame, setting)
    # The linear reconstruction is what plots show: for the swinging door it
    # stays within the deviation (strict variant) of every compared reading.
    if method == "swinging-door":
        assert all(float(row["linear_max_error"]) <= float(row["deviation"]) * (1 + 1e-9) for row in rows)


@pytest.mark.parametrize("method, options, settings", SWEEPS, ids=[sweep[0] for sweep in SWEEPS])
def test_per_tag_rows_match_each_tags_own_compression(tmp_path, method, options, settings):
    first, second = walk(800, seed=5), walk(900, seed=6, scale=0.01, nans=4)
    stamps = np.r_[first[0], second[0]]
    order = np.argsort(stamps, kind="stable")
    tags = np.array(["TI-101"] * 800 + ["PI-202"] * 900)[order]
    frame = write_series(tmp_path / "in.csv", stamps[order], np.r_[first[1], second[1]][order],
                         np.r_[first[2], second[2]][order], tags)
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--per-tag", "--csv", "--max-time", "600",
                   "--chunk-size", "50", *options)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    assert [(row["tag"], float(row["deviation" if method == "swinging-door" else "dead_band"])) for row in rows] == [
        (tag, setting) for tag in frame["Tag"].unique() for setting in settings]
    for row in rows:
        group = frame[frame["Tag"] == row["tag"]].reset_index(drop=True)
        check_row(row, method, group, float(row["deviation" if method == "swinging-door" else "dead_band"]))


SPAN_SWEEPS = [
    # id, method, options, the percentages swept, the configured span
    ("dead-band-span", "dead-band", ["--dead-band", "8%,0.5%,2%", "--span", "40"], (0.5, 2, 8), 40),
    ("door-of-a-range", "swinging-door", ["--method", "swinging-door", "--deviation", "0.5%,2%,8%", "--low", "-10.5",
                                          "--high", "30"], (0.5, 2, 8), 40.5),
]


@pytest.mark.parametrize("by_tag", [False, True], ids=["one-series", "by-tag"])
@pytest.mark.parametrize("method, options, percents, width", [sweep[1:] for sweep in SPAN_SWEEPS],
                         ids=[sweep[0] for sweep in SPAN_SWEEPS])
def test_percentages_of_a_configured_span_sweep_the_bands_they_stand_for(tmp_path, method, options, percents, width,
                                                                         by_tag):
    first, second = walk(800, seed=5), walk(900, seed=6, scale=0.1, nans=4)
    stamps = np.r_[first[0], second[0]]
    order = np.argsort(stamps, kind="stable")
    tags = np.array(["TI-101"] * 800 + ["PI-202"] * 900)[order]
    frame = write_series(tmp_path / "in.csv", stamps[order], np.r_[first[1], second[1]][order],
                         np.r_[first[2], second[2]][order], tags if by_tag else None)
    reading = ["--by", "Tag", "--per-tag"] if by_tag else []
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--max-time", "600", "--chunk-size", "50", *reading,
                   *options)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    column = "deviation" if method == "swinging-door" else "dead_band"
    groups = [frame[frame["Tag"] == tag].reset_index(drop=True) for tag in frame["Tag"].unique()] if by_tag \
        else [frame]
    assert len(rows) == len(groups) * len(percents)
    # Every series' percentages stand for the same band, of the configured span, whatever its own span.
    for row, (group, percent) in zip(rows, [(group, percent) for group in groups for percent in percents]):
        band = percent / 100.0 * width
        assert (float(row["percent"]), float(row[column])) == (percent, band)
        check_row(row, method, group, band)

    text = run_cli(tmp_path, "tune", "in.csv", "--max-time", "600", "--target-ratio", "1.2", *reading,
                   *options).stdout
    assert f"percentages of the configured span {width:g}" in text.splitlines()[0]
    if not by_tag:
        given = options[options.index("--span"):] if "--span" in options else options[options.index("--low"):]
        assert f" {' '.join(given)}: the smallest" in text


@pytest.mark.parametrize("variant", ["strict", "reach"])
@pytest.mark.parametrize("chunk_size", [3, 777])
def test_many_tags_rows_kept_by_the_door_match_each_tags_own(tmp_path, chunk_size, variant):
    """Interleaved tags whose held rows (and the reach variant's trails) wait over many chunks: each tag's
    kept rows and errors as alone."""
    stamps, values, qualities = walk(2400, seed=8, nans=10)
    # Each tag's readings about as far apart as those of one series.
    stamps = stamps[0] + (stamps - stamps[0]) // 40 + np.arange(2400)
    tags = np.array([f"T{code:02d}" for code in np.random.default_rng(8).integers(0, 40, 2400)])
    frame = write_series(tmp_path / "in.csv", stamps, values, qualities, tags)
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--per-tag", "--csv", "--max-time", "600",
                   "--chunk-size", chunk_size, "--method", "swinging-door", "--deviation", "0.5,3", "--variant",
                   variant)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    assert len(rows) == 2 * 40
    assert sum(int(row["rows_kept"]) for row in rows if float(row["deviation"]) == 3) < 2000
    for row in rows:
        group = frame[frame["Tag"] == row["tag"]].reset_index(drop=True)
        check_row(row, "swinging-door", group, float(row["deviation"]), variant)


def hourly(rows=48, qualities=None):
    """Hourly readings: with --max-time 3600 every second row is a heartbeat."""
    return np.arange(rows) * HOUR_MS, np.sin(np.arange(rows) / 5.0) * 10, qualities


@pytest.mark.parametrize("data, options, says, cap", [
    # Hourly data with max time 3600 s never passes 2:1, whatever the band.
    (hourly(), ["--max-time", "3600"], "no dead band can reach 3:1 with --max-time 3600: the rows that max time "
                                       "forces cap the ratio at 2.0:1", 2.0),
    # The swinging door keeps the reading before one beyond max time: every hourly row.
    (hourly(), ["--method", "swinging-door", "--max-time", "3600"],
     "no deviation can reach 3:1 with --max-time 3600: the rows that max time forces cap the ratio at 1.0:1 "
     "(measured: an infinite deviation keeps 48 of the 48 rows)", 1.0),
    # Without max time the band is to blame.
    (hourly(), ["--max-time", "inf"], "no dead band of the sweep reaches 3:1; the largest, 10%, gives 2.4:1", 48.0),
    # A quality change at every other row caps the ratio with or without max time.
    (hourly(qualities=np.where(np.arange(48) % 2, 64, 192)), ["--max-time", "3600"],
     "cap the ratio at 1.0:1 (measured: an infinite dead band keeps 48 of the 48 rows)", 1.0),
])
def test_unreachable_target_names_what_caps_the_ratio(tmp_path, data, options, says, cap):
    write_series(tmp_path / "in.csv", *data)
    done = run_cli(tmp_path, "tune", "in.csv", "--target-ratio", "3", *options)
    assert done.returncode == 0, done.stderr
    assert says in done.stdout
    assert ("try larger ones" in done.stdout) == (cap >= 3)
    figures = run_cli(tmp_path, "tune", "in.csv", "--csv", "--target-ratio", "3", *options)
    rows = table(figures.stdout)
    assert {float(row["ratio_cap"]) for row in rows} == {cap}
    assert all(float(row["ratio"]) <= cap for row in rows)
    assert not any(row["suggested"] for row in rows)


def test_the_reach_variant_sweeps_the_rows_it_keeps(tmp_path):
    frame = write_series(tmp_path / "in.csv", *walk(1500, seed=4, nans=6))
    done = run_cli(tmp_path, "tune", "in.csv", "--csv", "--max-time", "600", "--chunk-size", 7, "--method",
                   "swinging-door", "--variant", "reach", "--deviation", "0.5,2,8")
    assert done.returncode == 0, done.stderr
    arguments = (frame["Timestamp"].to_numpy(), frame["Value"].to_numpy(), frame["Quality"].to_numpy())
    for row in table(done.stdout):
        deviation = float(row["deviation"])
        kept = dead_band_tools.swinging_door(*arguments, deviation=deviation, max_time=600, variant="reach")
        assert int(row["rows_kept"]) == len(kept)
        assert float(row["linear_max_error"]) <= deviation * (1 + 1e-9)


EVERY_ROW = "the swinging door keeps every row because of --max-time 3600"


@pytest.mark.parametrize("options, told", [
    (["--max-time", "3600"], True),
    (["--max-time", "3600", "--variant", "reach", "--target-ratio", "3"], True),
    # Without max time the door compresses; with a quality change at every
    # other row max time is not what keeps them.
    (["--max-time", "inf"], False),
])
@pytest.mark.parametrize("qualities", [None, np.where(np.arange(48) % 2, 64, 192)])
def test_tune_says_when_max_time_makes_the_door_keep_every_row(tmp_path, options, told, qualities):
    write_series(tmp_path / "in.csv", *hourly(qualities=qualities))
    done = run_cli(tmp_path, "tune", "in.csv", "--method", "swinging-door", *options)
    assert done.returncode == 0, done.stderr
    assert (EVERY_ROW in done.stdout) == (told and qualities is None)


def test_tune_by_tag_names_the_tags_whose_rows_max_time_keeps(tmp_path):
    stamps, values, _ = hourly()
    fast = np.arange(48) * 60_000
    write_series(tmp_path / "in.csv", np.r_[stamps, fast], np.r_[values, values], tags=["H"] * 48 + ["M"] * 48)
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--method", "swinging-door", "--max-time", "3600")
    assert done.returncode == 0, done.stderr
    assert "the swinging door keeps every row of 1 tag (H) because of --max-time 3600" in done.stdout


@pytest.fixture
def two_units(tmp_path):
    """A temperature in kelvin and a pressure in MPa, rows interleaved, one
    reading a minute; the pressure has 5 NaN readings."""
    kelvin, pascal = walk(600, seed=8, scale=2.0), walk(600, seed=9, scale=2e-4, nans=5)
    stamps = 1_700_000_000_000 + np.arange(1200) * 30_000
    frame = write_series(tmp_path / "in.csv", stamps, np.ravel(np.c_[kelvin[1] + 300.0, pascal[1] + 1.0]),
                         np.ravel(np.c_[kelvin[2], pascal[2]]), np.tile(["TI-1", "PI-2"], 600))
    return frame


def smallest_reaching(group, percents, target):
    span = float(group["Value"].max() - group["Value"].min())
    for percent in percents:
        kept = dead_band_tools.select(group["Timestamp"].to_numpy(), group["Value"].to_numpy(),
                                      group["Quality"].to_numpy(), dead_band=percent / 100 * span)
        if len(group) / len(kept) >= target:
            return percent, percent / 100 * span, len(kept)
    return None


@pytest.mark.parametrize("target", [None, "4"])
def test_per_tag_table_suggests_a_band_per_tag_in_its_own_units(tmp_path, two_units, target):
    percents = (0.5, 1, 2, 5, 10, 20)
    options = ["--dead-band", ",".join(f"{percent:g}%" for percent in percents)]
    options += [] if target is None else ["--target-ratio", target]
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--csv", *options)
    assert done.returncode == 0, done.stderr
    rows = {row["tag"]: row for row in table(done.stdout)}
    assert list(rows) == ["TI-1", "PI-2"]
    # Without a target the suggestion is for 10:1.
    wanted = 10 if target is None else 4
    for tag, row in rows.items():
        group = two_units[two_units["Tag"] == tag]
        percent, band, kept = smallest_reaching(group, percents, wanted)
        assert (float(row["percent"]), float(row["dead_band"]), int(row["rows_kept"])) == (percent, band, kept)
        assert row["suggested"] == "yes"
    assert float(rows["TI-1"]["dead_band"]) > 1000 * float(rows["PI-2"]["dead_band"])
    assert (int(rows["TI-1"]["nan_readings"]), int(rows["PI-2"]["nan_readings"])) == (0, 5)

    text = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", *options).stdout
    lines = [line.split() for line in text.splitlines() if line.startswith(("TI-1", "PI-2"))]
    assert [(line[0], line[-3:]) for line in lines] == [("TI-1", ["0", "<-", "suggested"]),
                                                        ("PI-2", ["5", "<-", "suggested"])]
    assert "5 NaN readings, not compared" in text


def test_per_tag_note_names_the_tag_that_max_time_caps(tmp_path):
    fast = walk(480, seed=2)[1]
    stamps = np.r_[np.arange(48) * HOUR_MS, np.arange(480) * 60_000]
    values = np.r_[np.sin(np.arange(48) / 5.0), fast]
    write_series(tmp_path / "in.csv", stamps, values, tags=["hourly"] * 48 + ["minutely"] * 480)
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--target-ratio", "3")
    assert done.returncode == 0, done.stderr
    notes = {line.split()[0]: line for line in done.stdout.splitlines() if line.startswith(("hourly", "minutely"))}
    assert notes["hourly"].endswith("max time caps it at 2.0:1")
    assert notes["minutely"].endswith("<- suggested")


def test_write_limits_holds_each_tags_suggested_band(tmp_path, two_units):
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--target-ratio", "4", "--min-time", "2.5",
                   "--max-time", "7200", "--write-limits", "limits.csv")
    assert done.returncode == 0, done.stderr
    shown = {row["tag"]: row for row in table(run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--target-ratio",
                                                      "4", "--min-time", "2.5", "--max-time", "7200",
                                                      "--csv").stdout)}
    with open(tmp_path / "limits.csv", newline="") as stream:
        written = list(csv.reader(stream))
    assert written == [["tag", "dead_band", "min_time", "max_time"]] + [
        [tag, shown[tag]["dead_band"], "2.5", "7200"] for tag in ("TI-1", "PI-2")]

    again = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--write-limits", "limits.csv")
    assert again.returncode == 1 and "limits.csv: already exists" in again.stderr
    assert run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--write-limits", "limits.csv",
                   "--force").returncode == 0


def test_write_limits_names_the_tags_it_leaves_out(tmp_path, two_units):
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--target-ratio", "1e6", "--write-limits", "limits.csv")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "limits.csv").read_text() == "tag,dead_band,min_time,max_time\n"
    assert "no dead band for 2 tags" in done.stderr and "(TI-1, PI-2)" in done.stderr


@pytest.mark.parametrize("lines, options, says", [
    (["1704067200000,1.0,192"], [], "in.csv: 1 row, span 0;"),
    (["1704067200000,1.0,192,TI-1"], ["--by", "Tag"], "in.csv: 1 row in 1 tag,"),
    (["1704067200000,,192", "1704067260000,1.0,192"], [], "; 1 NaN reading, not compared"),
    (["1704067200000,1.0,192"], ["--target-ratio", "2"], "keeps 1 of the 1 row)"),
], ids=["row", "tag", "nan-reading", "rows-measured"])
def test_counts_of_one_are_told_in_the_singular(tmp_path, lines, options, says):
    header = "Timestamp,Value,Quality" + (",Tag" if "--by" in options else "")
    (tmp_path / "in.csv").write_text("\n".join([header, *lines]) + "\n")
    done = run_cli(tmp_path, "tune", "in.csv", *options)
    assert done.returncode == 0, done.stderr
    assert says in done.stdout, done.stdout


@pytest.mark.parametrize("target, message", [
    ("in.csv", "in.csv: the output would replace the input: choose another --write-limits path"),
    ("folder", "folder: is a directory: give a file name with --write-limits"),
    ("old.csv", "old.csv: already exists: use --force to replace it, or --write-limits for another name"),
], ids=["the-input", "a-directory", "an-existing-file"])
def test_a_limits_file_that_cannot_be_written_is_refused_naming_write_limits(tmp_path, two_units, target, message):
    (tmp_path / "folder").mkdir()
    (tmp_path / "old.csv").write_text("kept\n")
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--write-limits", target)
    assert done.returncode == 1
    assert done.stderr == f"dead-band: error: {message}\n"
    assert (tmp_path / "old.csv").read_text() == "kept\n"


@pytest.mark.parametrize("options, message", [
    (["--write-limits", "limits.csv"], "--write-limits writes the dead band suggested for each tag: it needs --by"),
    (["--by", "Tag", "--method", "swinging-door", "--write-limits", "limits.csv"], "the dead-band method"),
    (["--per-tag"], "--per-tag shows one row per tag and setting: it needs --by"),
    (["--deviation", "1"], "--deviation is for --method swinging-door"),
    (["--variant", "reach"], "--variant is for --method swinging-door"),
    (["--method", "swinging-door", "--variant", "loose"], "invalid choice: 'loose'"),
    (["--method", "swinging-door", "--dead-band", "1"], "--method swinging-door sweeps --deviation"),
    (["--method", "swinging-door", "--deviation", "1,0"], "'0': a deviation must be a finite number more than 0"),
    (["--method", "swinging-door", "--deviation", "inf"], "a deviation must be a finite number"),
    (["--method", "swinging-door", "--deviation", "x%"], "'x%' is not a deviation"),
    (["--method", "linear"], "invalid choice: 'linear'"),
])
def test_usage_errors(tmp_path, two_units, options, message):
    done = run_cli(tmp_path, "tune", "in.csv", *options)
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stdout == "" and not (tmp_path / "limits.csv").exists()


def _interleaved_tags(path):
    """Three tags interleaved in time, of different scales, one with NaN readings."""
    parts = [walk(700, seed=11, scale=0.2), walk(500, seed=12, scale=3.0, nans=6), walk(300, seed=13)]
    stamps = np.concatenate([part[0] for part in parts])
    order = np.argsort(stamps, kind="stable")
    tags = np.repeat(["TI-1", "FI-2", "PI-3"], [700, 500, 300])[order]
    return write_series(path, stamps[order], np.concatenate([part[1] for part in parts])[order],
                        np.concatenate([part[2] for part in parts])[order], tags)


def _table_lines(stdout, first):
    """The cells of the text table's lines that start with `first`, after it."""
    return [line[len(first):].split() for line in stdout.splitlines() if line.startswith(first + " ")]


@pytest.mark.parametrize("per_tag", [True, False])
def test_tune_by_tag_total_row_is_error_stats_of_all_tags_together(tmp_path, per_tag):
    frame = _interleaved_tags(tmp_path / "in.csv")
    bands = (0.5, 2.0)
    done = run_cli(tmp_path, "tune", "in.csv", "--by", "Tag", "--max-time", "600", "--dead-band",
                   ",".join(map(str, bands)), "--target-ratio", "1.01", *(["--per-tag"] if per_tag else []))
    assert done.returncode == 0, done.stderr
    totals = _table_lines(done.stdout, "(all tags)")
    # Without --per-tag every tag reaches 1.01:1 with the smallest band: the total is that band's.
    assert len(totals) == (len(bands) if per_tag else 1)
    for cells, band in zip(totals, bands):
        kept = dead_band_tools.compress_tags(frame, dead_band=band, max_time=600)
        hold = dead_band_tools.error_stats(frame, kept, by="Tag").loc["All"]
        linear = dead_band_tools.error_stats(frame, kept, method="linear", by="Tag").loc["All"]
        assert cells[0] == f"{band:g}" and cells[2:5] == [f"{len(frame):,}", f"{len(kept):,}",
                                                          f"{len(kept) / len(frame):.2%}"]
        assert cells[6:10] == [f"{figure:.4g}" for figure in (hold["max"], hold["mean"], linear["max"],
                                                               linear["mean"])]
        assert cells[10] == f"{int(frame['Value'].isna().sum()):,}"


SORTS = [("ratio", "ratio", False), ("hold-max", "hold_max_error", True), ("linear-mean", "linear_mean_error", True)]


@pytest.mark.parametrize("per_tag", [True, False])
@pytest.mark.parametrize("sort, column, largest_first", SORTS, ids=[sort[0] for sort in SORTS])
def test_tune_sort_orders_the_tags_by_the_column(tmp_path, sort, column, largest_first, per_tag):
    _interleaved_tags(tmp_path / "in.csv")
    options = ["tune", "in.csv", "--by", "Tag", "--dead-band", "1,4", "--target-ratio", "1.5"]
    options += ["--per-tag"] if per_tag else []
    unsorted = table(run_cli(tmp_path, *options, "--csv").stdout)
    done = run_cli(tmp_path, *options, "--csv", "--sort", sort)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    # Each tag keeps its rows, in their order; the tags move together.
    assert sorted(map(tuple, (row.values() for row in rows))) == sorted(map(tuple, (row.values()
                                                                                       for row in unsorted)))
    deciding = [row for row in rows if row["suggested"] == "yes"]
    assert len(deciding) == 3
    figures = [float(row[column]) for row in deciding]
    assert figures == sorted(figures, reverse=largest_first) and figures != sorted(figures, reverse=not largest_first)
    order = list(dict.fromkeys(row["tag"] for row in rows))
    assert order == [row["tag"] for row in deciding] != list(dict.fromkeys(row["tag"] for row in unsorted))
    text = run_cli(tmp_path, *options, "--sort", sort).stdout
    shown = [line.split()[0] for line in text.splitlines() if line.startswith(("TI-1", "FI-2", "PI-3"))]
    assert list(dict.fromkeys(shown)) == order


def test_tune_sort_needs_by(tmp_path):
    _interleaved_tags(tmp_path / "in.csv")
    done = run_cli(tmp_path, "tune", "in.csv", "--sort", "ratio")
    assert done.returncode == 2 and "--sort orders the tags of the table: it needs --by" in done.stderr

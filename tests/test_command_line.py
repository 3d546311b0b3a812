"""The command line itself: what --help and a bad command line load, suggestions for misspelt options and
choices, options given twice, -q and --no-progress, and compress --help's groups and examples."""
import argparse
import json
import re
import subprocess
import sys

import pytest

from dead_band_tools.cli import progress
from dead_band_tools.cli.arguments import parse_max_time
from dead_band_tools.cli.parser import build_parser
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

DATA_LIBRARIES = ("numpy", "pandas", "pyarrow", "matplotlib")

# Runs the command as `python -m dead_band_tools.cli` does and, at exit, writes the data libraries that were
# loaded to the file named first.
LOADED_AT_EXIT = f"""
import atexit, json, sys
report, arguments = sys.argv[1], sys.argv[2:]
def write_loaded():
    with open(report, "w") as handle:
        json.dump(sorted(name for name in {DATA_LIBRARIES!r} if name in sys.modules), handle)
atexit.register(write_loaded)
from dead_band_tools.cli import main
sys.exit(main(arguments))
"""

CSV = "Timestamp,Value,Quality\n2024-01-01T00:00:00Z,1.0,192\n2024-01-01T00:00:01Z,3.0,192\n"


@pytest.mark.parametrize("arguments, status", [
    (["--help"], 0),
    (["--version"], 0),
    (["compress", "--help"], 0),
    (["tune", "--help"], 0),
    (["demo", "--help"], 0),
    (["compress", "in.csv", "--deadband", "1"], 2),
    (["compres", "in.csv"], 2),
    (["compress", "in.csv", "--method", "swinging_door"], 2),
    (["compress", "in.csv", "--value-column", "A", "--value-column", "B"], 2),
    (["compress", "in.csv", "--dead-band", "wide"], 2),
    (["compress", "in.csv", "--max-time", "hourly"], 2),
    (["tune", "in.csv", "--min-time", "NaT"], 2),
    (["compress"], 2),
    # Options that do not go together.
    (["compress", "in.csv", "--method", "swinging-door"], 2),
    (["compress", "in.csv", "--variant", "classic"], 2),
    (["compress", "in.csv", "--limits", "limits.csv"], 2),
    (["tune", "in.csv", "--per-tag"], 2),
    (["tune", "in.csv", "--method", "swinging-door", "--dead-band", "1"], 2),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_help_and_a_bad_command_line_load_no_data_library(tmp_path, arguments, status):
    done = subprocess.run([sys.executable, "-c", LOADED_AT_EXIT, tmp_path / "loaded.json", *arguments],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert json.loads((tmp_path / "loaded.json").read_text()) == []


def test_a_run_loads_the_data_libraries_that_help_leaves_out(tmp_path):
    # The same wrapper sees them where the command does load them.
    (tmp_path / "in.csv").write_text(CSV)
    done = subprocess.run([sys.executable, "-c", LOADED_AT_EXIT, tmp_path / "loaded.json", "compress", "in.csv",
                           "-o", "out.csv", "-q"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert {"numpy", "pandas", "pyarrow"} <= set(json.loads((tmp_path / "loaded.json").read_text()))


def _one_error_line(done):
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    return lines[0]


@pytest.mark.parametrize("arguments, suggested", [
    (["compress", "in.csv", "--deadband", "0.5"], "did you mean --dead-band?"),
    (["compress", "in.csv", "--deadband=0.5"], "did you mean --dead-band?"),
    (["compress", "in.csv", "--valuecolumn", "V"], "did you mean --value-column?"),
    (["compress", "in.csv", "--max_time", "60"], "did you mean --max-time?"),
    (["compress", "in.csv", "--no-qualty"], "did you mean --no-quality?"),
    (["tune", "in.csv", "--target-ration", "10"], "did you mean --target-ratio?"),
    (["compress", "in.csv", "--method", "swinging_door"], "did you mean swinging-door?"),
    (["compress", "in.csv", "--variant", "clasic"], "did you mean classic?"),
    (["tune", "in.csv", "--timestamp-unit", "mss"], "did you mean ms?"),
    (["compres", "in.csv"], "did you mean compress?"),
])
def test_a_misspelt_option_or_choice_is_answered_with_the_closest(tmp_path, arguments, suggested):
    line = _one_error_line(run_cli(tmp_path, *arguments))
    assert line.startswith(f"dead-band{' ' + arguments[0] if arguments[0] in ('compress', 'tune') else ''}: error: ")
    assert suggested in line


@pytest.mark.parametrize("arguments", [
    ["compress", "in.csv", "--zzzzzz"],
    ["compress", "in.csv", "--method", "linear"],
    ["compress", "in.csv", "extra.csv"],
])
def test_nothing_is_suggested_where_nothing_is_close(tmp_path, arguments):
    line = _one_error_line(run_cli(tmp_path, *arguments))
    assert "did you mean" not in line
    assert "unrecognized arguments" in line or "invalid choice" in line


@pytest.mark.parametrize("arguments, named", [
    (["compress", "in.csv", "--value-column", "A", "--value-column", "B"], "--value-column given twice"),
    (["compress", "in.csv", "--dead-band", "1", "--dead-band", "1"], "--dead-band given twice"),
    (["compress", "in.csv", "-o", "a.csv", "--output", "b.csv"], "-o and --output given twice"),
    (["compress", "in.csv", "--method", "swinging-door", "--method", "dead-band"], "--method given twice"),
    (["compress", "in.csv", "--max-time=60", "--max-time", "90"], "--max-time given twice"),
    (["tune", "in.csv", "--dead-band", "1,2", "--dead-band", "3"], "--dead-band given twice"),
    (["tune", "in.csv", "--by", "Tag", "--by", "Unit"], "--by given twice"),
    (["demo", "-o", "a.png", "-o", "b.png"], "-o given twice"),
])
def test_an_option_given_twice_is_refused_naming_it(tmp_path, arguments, named):
    (tmp_path / "in.csv").write_text(CSV)
    line = _one_error_line(run_cli(tmp_path, *arguments))
    assert named in line
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.csv"]


def test_a_flag_given_twice_still_runs(tmp_path):
    (tmp_path / "in.csv").write_text(CSV)
    done = run_cli(tmp_path, "compress", "in.csv", "-o", "out.csv", "--force", "--force", "-q", "--quiet")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.csv").read_text() == CSV


@pytest.mark.parametrize("flags, bar, summary", [
    ([], True, True),
    (["--no-progress"], False, True),
    (["-q"], False, False),
    (["--quiet"], False, False),
])
@pytest.mark.parametrize("command", ["compress", "tune"])
def test_quiet_drops_the_bar_and_the_summary_and_no_progress_the_bar_alone(tmp_path, monkeypatch, command, flags,
                                                                           bar, summary):
    (tmp_path / "in.csv").write_text(CSV)
    # Standard error taken for a terminal: the bar is drawn unless an option turns it off.
    monkeypatch.setattr(progress, "_is_terminal", lambda stream: True)
    output = ["-o", "out.csv"] if command == "compress" else []
    done = run_cli(tmp_path, command, "in.csv", *output, *flags)
    assert done.returncode == 0, done.stderr
    assert ("rows/s" in done.stderr or "B/s" in done.stderr or "it/s" in done.stderr) == bar, done.stderr
    if command == "compress":
        assert ("rows in" in done.stdout) == summary, done.stdout
    else:
        # tune's table is its result, quiet or not.
        assert "rows kept" in done.stdout.splitlines()[3]


# A bar counts what its unit says: a CSV's bytes as stored, a Parquet file's rows; the first pass of a
# percentage band (measuring spans) as the compression or the sweep after it.
@pytest.mark.parametrize("kind, counted", [
    ("csv", r"[0-9.]+k/[0-9.]+k \[[^]]*B/s, 2,000 rows\]"),
    ("parquet", r"2000/2000 \[[^]]*rows/s, 2,000 rows\]"),
])
@pytest.mark.parametrize("command, stage", [("compress", "compressing"), ("tune", "sweeping")])
def test_every_stage_of_a_bar_counts_in_the_inputs_unit(tmp_path, monkeypatch, kind, counted, command, stage):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"Timestamp": 1_700_000_000_000 + 1000 * pd.RangeIndex(2000),
                          "Value": [float(row % 17) for row in range(2000)], "Quality": 192})
    source = tmp_path / f"in.{kind}"
    frame.to_csv(source, index=False) if kind == "csv" else frame.to_parquet(source, index=False)
    monkeypatch.setattr(progress, "_is_terminal", lambda stream: True)
    output = ["-o", f"out.{kind}"] if command == "compress" else []
    done = run_cli(tmp_path, command, source.name, *output, "--dead-band", "1%", "--chunk-size", "300")
    assert done.returncode == 0, done.stderr
    for label in ("measuring spans", stage):
        finished = [line for line in done.stderr.split("\r") if line.startswith(f"{label}: 100%")]
        assert finished and re.search(counted, finished[-1]), done.stderr


def _compress_help(tmp_path):
    done = run_cli(tmp_path, "compress", "--help")
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_compress_help_shows_the_options_in_their_groups(tmp_path):
    text = _compress_help(tmp_path)
    groups = {}
    current = None
    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            current = line[:-1]
            groups[current] = []
        elif current is not None and line.startswith("  -"):
            groups[current].append(line.split()[0].rstrip(","))
    assert [name for name in groups if name != "options"][:5] == ["input", "columns", "limits", "method", "output"]
    expected = {"input": "--sep", "columns": "--value-column", "limits": "--dead-band", "method": "--deviation",
                "output": "-o"}
    for group, option in expected.items():
        assert option in groups[group], (group, groups[group])
    assert "-q" in groups["output"] and "--no-progress" in groups["output"]


def test_compress_help_ends_with_three_examples_that_the_parser_takes(tmp_path):
    text = _compress_help(tmp_path)
    examples = text.split("examples:\n", 1)[1]
    commands = [line.split()[1:] for line in examples.splitlines() if line.startswith("  dead-band compress ")]
    assert len(commands) == 3
    for arguments in commands:
        # Every option of an example is the parser's (an unknown one would exit with status 2).
        args = build_parser().parse_args(arguments)
        assert args.command == "compress"


@pytest.mark.parametrize("text", ["min", "h", "days", "P", "PT", "nat", "NaT", "inf days", "-", "", "one hour",
                                  "µs", "P-T"])
def test_a_time_limit_without_a_digit_is_refused_as_pandas_refuses_it(text):
    # Refused before pandas loads: it must be a text that pandas does not read as a duration either.
    pd = pytest.importorskip("pandas")
    try:
        duration = pd.Timedelta(text)
    except ValueError:
        duration = None
    assert not isinstance(duration, pd.Timedelta)
    with pytest.raises(argparse.ArgumentTypeError, match="is neither a number of seconds nor a duration"):
        parse_max_time(text)

"""The benchmark scripts answer --help and refuse an unknown option at once,
instead of running for minutes or failing with a traceback; with --json they
write the documents from which benchmarks/report.py writes docs/performance.md."""
import importlib.metadata
import json
import os
import pathlib
import shlex
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_layer

BENCHMARKS = pathlib.Path(__file__).resolve().parent.parent / "benchmarks"
SCRIPTS = sorted(path.name for path in BENCHMARKS.glob("*.py"))


def _run(script, *arguments):
    return subprocess.run([sys.executable, str(BENCHMARKS / script), *arguments], capture_output=True, text=True,
                          timeout=600)


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_prints_usage_and_runs_nothing(script):
    done = _run(script, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: "), done.stdout[:200]


@pytest.mark.parametrize("script", SCRIPTS)
def test_an_unknown_option_is_refused(script):
    done = _run(script, "--no-such-option")
    assert done.returncode == 2, done.stdout[:200] + done.stderr[-500:]
    assert "unrecognized arguments: --no-such-option" in done.stderr


# Each script at its smallest size with --json: the document report.py reads.  run.py is left out here: at any
# size it repeats each small figure until a second has passed, a minute in all; the page written from its
# committed document is checked below.
QUICK_RUNS = [
    ("cli_bench.py", "cli_bench", ["--rows", "2000", "--large-rows", "4000", "--tags", "10", "--repeat", "1"],
     "ratios"),
    ("point_costs.py", "point_costs", ["--sizes", "1000", "--repeat", "1"], "sizes"),
    ("swinging_door_bench.py", "swinging_door_bench", ["--rows", "8000", "--python-rows", "1000"], "speed"),
    ("swinging_door_speed.py", "swinging_door_speed", ["--sizes", "3000", "--repeat", "1"], "rows"),
    ("tools_bench.py", "tools_bench", ["--quick"], "rows"),
    ("tools_readers.py", "tools_readers", ["10000"], "cases"),
    ("startup_bench.py", "startup_bench", ["--repeat", "1"], "rows"),
]
RESULTS = BENCHMARKS / "results"
PAGE = BENCHMARKS.parent / "docs" / "performance.md"


def _report(*arguments):
    return _run("report.py", *map(str, arguments))


@pytest.mark.parametrize(("script", "name", "arguments", "figures"), QUICK_RUNS)
def test_json_holds_the_printed_figures_and_the_page_shows_them(tmp_path, script, name, arguments, figures):
    path = tmp_path / "results" / f"{name}.json"
    path.parent.mkdir()
    done = _run(script, *arguments, "--json", str(path))
    assert done.returncode == 0, done.stderr[-2000:]
    document = json.loads(path.read_text())
    assert document["benchmark"] == name
    assert document["command"] == shlex.join(["python", f"benchmarks/{script}", *arguments, "--json", str(path)])
    assert document["machine"]["cores"] == os.cpu_count()
    assert document["machine"]["libraries"]["dead-band-compression"] == importlib.metadata.version(
        "dead-band-compression")
    assert document[figures], f"no {figures} in {name}'s document"

    page = tmp_path / "performance.md"
    written = _report(path.parent, "-o", page)
    assert written.returncode == 0, written.stderr
    text = page.read_text()
    assert f"```bash\n{document['command']}\n```" in text
    assert f"- Processor: {document['machine']['cpu']}, {os.cpu_count()} cores" in text


def test_the_committed_page_is_what_the_report_writes_from_the_committed_results(tmp_path):
    """docs/performance.md is generated: writing it again from benchmarks/results gives it byte for byte."""
    written = _report(RESULTS, "-o", tmp_path / "performance.md")
    assert written.returncode == 0, written.stderr
    assert (tmp_path / "performance.md").read_text() == PAGE.read_text()
    for name in ("run", "cli_bench", "tools_bench", "swinging_door_bench"):
        assert json.loads((RESULTS / f"{name}.json").read_text())["benchmark"] == name


def test_the_summary_is_the_table_the_readme_shows():
    summary = _report(RESULTS, "--summary")
    assert summary.returncode == 0, summary.stderr
    assert summary.stdout.count("\n") >= 3
    assert summary.stdout in (BENCHMARKS.parent / "README.md").read_text()


@pytest.mark.parametrize(("files", "message"), [
    ({}, "no benchmark's .json file"),
    ({"a.json": "{not json"}, "a.json: not JSON"),
    ({"a.json": '{"benchmark": "other"}'}, "a.json: not a benchmark's --json output (benchmark 'other')"),
    ({"a.json": "[1, 2]"}, "a.json: not a benchmark's --json output (benchmark None)"),
    ({"a.json": '{"benchmark": "tools_readers"}', "b.json": '{"benchmark": "tools_readers"}'},
     "b.json: a second document of tools_readers"),
    ({"a.json": '{"benchmark": "tools_readers", "machine": {}}'}, "a document lacks the figure"),
])
def test_the_report_refuses_a_folder_it_cannot_write_the_page_from(tmp_path, files, message):
    folder = tmp_path / "results"
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    done = _report(folder, "-o", tmp_path / "page.md")
    assert done.returncode == 1
    assert message in done.stderr
    assert not (tmp_path / "page.md").exists()

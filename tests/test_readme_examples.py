"""The README's examples run as shown from the checkout's top folder.

Every fenced ```bash and ```python block of README.md runs, in file order,
in a folder laid out as the checkout's top folder (with the bundled sample
data and the examples), so that a file one block writes is there for the
next, as it is for a reader who follows along.  A block right after the
comment `<!-- not run: REASON -->` is left out (installs, the benchmarks'
long runs).  A ```text block right after a block that runs is the output
that block prints: it must be the output, line for line, where `...`
stands for any text (a time, say).  The guide's plain ``` blocks (a command
and its output) are run by tests/test_cli_walkthrough.py.
"""
import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_layer

TOP = pathlib.Path(__file__).resolve().parent.parent
README = TOP / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)
NOT_RUN = re.compile(r"<!-- not run: [^>]+ -->\s*\Z")
# The folders of the checkout that the examples read.
COPIED = ("src/dead_band_tools/data", "examples")


@dataclasses.dataclass
class Block:
    language: str
    code: str
    line: int
    runs: bool
    end: int
    output: str | None = None


def blocks(text):
    """The fenced blocks of `text` in order, each with the output block that follows it."""
    found = []
    for match in FENCE.finditer(text):
        language, code = match.group(1), match.group(2)
        previous = found[-1] if found else None
        if (language == "text" and previous is not None and previous.runs and previous.output is None
                and text[previous.end:match.start()].strip() == ""):
            previous.output = code
            continue
        runs = language in ("bash", "python") and not NOT_RUN.search(text[:match.start()])
        found.append(Block(language, code, text.count("\n", 0, match.start()) + 1, runs, match.end()))
    return found


def matches(expected, printed):
    """Whether `printed` is `expected` line for line, where `...` in `expected` stands for any text."""
    pattern = ".*?".join(re.escape(part) for part in expected.rstrip("\n").split("..."))
    lines = "\n".join(line.rstrip() for line in printed.rstrip("\n").splitlines())
    return re.fullmatch(pattern, lines, re.DOTALL) is not None


def run(block, folder):
    bin_folder = str(pathlib.Path(sys.executable).parent)
    environment = {**os.environ, "PATH": bin_folder + os.pathsep + os.environ.get("PATH", ""), "COLUMNS": "200"}
    if block.language == "bash":
        arguments = ["bash", "-euo", "pipefail", "-c", block.code]
    else:
        arguments = [sys.executable, "-c", block.code]
    return subprocess.run(arguments, cwd=folder, env=environment, capture_output=True, text=True, timeout=300)


@pytest.fixture
def checkout(tmp_path):
    for name in COPIED:
        shutil.copytree(TOP / name, tmp_path / name)
    return tmp_path


def test_every_example_runs_and_prints_what_is_shown(checkout):
    runnable = [block for block in blocks(README.read_text()) if block.runs]
    for block in runnable:
        done = run(block, checkout)
        assert done.returncode == 0, f"README.md line {block.line} ({block.language}):\n{done.stdout}\n{done.stderr}"
        if block.output is not None:
            assert matches(block.output, done.stdout), \
                f"README.md line {block.line}: printed\n{done.stdout}\nwhere it shows\n{block.output}"


def test_the_examples_cover_both_ways_in():
    """The README has runnable examples of the command and of both APIs, so that the test above runs them."""
    runnable = [block.code for block in blocks(README.read_text()) if block.runs]
    for needle in ("dead-band compress", "dead-band tune", "compress_dataframe_cython", "compress_frame",
                   "compress_tags", "swinging_door"):
        assert any(needle in code for code in runnable), needle


def test_the_first_screen_says_how_to_install_and_compress_a_csv():
    first_screen = "\n".join(README.read_text().splitlines()[:50])
    assert "pip install ." in first_screen
    assert re.search(r"dead-band compress \S+\.csv", first_screen)


@pytest.mark.parametrize(("expected", "printed", "same"), [
    ("rows in: 1\ntime: ...\nwritten: a.csv\n", "rows in: 1\ntime: 12.5 ms\nwritten: a.csv\n", True),
    ("rows in: 1\nwritten: a.csv\n", "rows in: 1\ntime: 12.5 ms\nwritten: a.csv\n", False),
    ("rows in: 1\n", "rows in: 2\n", False),
    ("rows in: 1\n", "rows in: 1   \n\n", True),
    ("a.b\n", "axb\n", False),
])
def test_the_shown_output_is_compared_line_for_line(expected, printed, same):
    assert matches(expected, printed) is same


def test_a_block_after_the_marker_does_not_run_and_text_after_a_block_is_its_output():
    text = ("<!-- not run: installs -->\n```bash\npip install .\n```\n\n```bash\necho hi\n```\n\n"
            "```text\nhi\n```\n\n```python\nprint(1)\n```\n")
    found = blocks(text)
    assert [(block.language, block.runs, block.output) for block in found] == [
        ("bash", False, None), ("bash", True, "hi\n"), ("python", True, None)]

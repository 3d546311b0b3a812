"""The README's guide, run as it is written: its `dead-band` commands on the
raw NAB file that the package ships, their output compared with what the
guide shows (all but the time a run takes)."""
import hashlib
import pathlib
import re
import shlex

import pytest

import dead_band_tools
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE_TITLE = "## Guide: a raw NAB file"
SHIPPED = pathlib.Path(dead_band_tools.__file__).parent / "data" / "machine_temperature_system_failure.csv"
# The NAB repository's file (data/realKnownCause/machine_temperature_system_failure.csv).
NAB_SHA256 = "92bf5b87fc7f9bba8ca0b7ec63ccaac8cb4a1371a258e8c29a10ae9c018d82a4"


def guide_blocks():
    """The fenced blocks of the guide section, in order."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start = text.index(GUIDE_TITLE)
    end = text.index("\n## ", start + 1)
    return re.findall(r"```\n(.*?)```", text[start:end], flags=re.DOTALL)


def guide_runs():
    """(command, shown output) pairs: each command block is followed by its output."""
    blocks = guide_blocks()
    runs = []
    for command, output in zip(blocks[::2], blocks[1::2]):
        [line] = command.strip().splitlines()
        assert line.startswith("dead-band "), line
        runs.append((shlex.split(line)[1:], output.splitlines()))
    return runs


@pytest.fixture
def checkout(tmp_path):
    """A folder laid out as the guide's commands expect, its data folder the installed package's."""
    (tmp_path / "src" / "dead_band_tools").mkdir(parents=True)
    (tmp_path / "src" / "dead_band_tools" / "data").symlink_to(SHIPPED.parent, target_is_directory=True)
    return tmp_path


def without_time(lines):
    return [line for line in lines if not line.startswith("time:")]


def test_the_shipped_file_is_the_raw_nab_file():
    raw = SHIPPED.read_bytes()
    assert hashlib.sha256(raw).hexdigest() == NAB_SHA256
    lines = raw.splitlines()
    assert lines[0] == b"timestamp,value"
    assert len(lines) == 1 + 22_695
    # The demo sample holds the same times and values, text for text.
    sample = (SHIPPED.parent / "machine_temperature.csv").read_bytes().splitlines()
    assert [line.rsplit(b",", 1)[0] for line in sample[1:]] == lines[1:]


def test_the_guide_shows_a_compress_and_a_tune_run():
    commands = [arguments[0] for arguments, _ in guide_runs()]
    assert commands == ["compress", "tune"]
    for arguments, _ in guide_runs():
        assert "--no-quality" in arguments and "src/dead_band_tools/data/machine_temperature_system_failure.csv" \
            in arguments


def test_the_guide_runs_as_written_on_the_raw_file(checkout):
    raw = SHIPPED.read_bytes()
    for arguments, shown in guide_runs():
        done = run_cli(checkout, *arguments)

        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        assert without_time(done.stdout.splitlines()) == without_time(shown)

    [compress] = [arguments for arguments, _ in guide_runs() if arguments[0] == "compress"]
    output = checkout / compress[compress.index("-o") + 1]
    written = output.read_bytes().splitlines()
    lines = raw.splitlines()
    # The header and the kept lines as they were, in order; as many as the guide says.
    assert written[0] == b"timestamp,value"
    rows_out = next(line for line in guide_runs()[0][1] if line.startswith("rows out:"))
    assert len(written) - 1 == int(rows_out.split(":")[1].replace(",", ""))
    positions = iter(range(1, len(lines)))
    assert all(any(lines[position] == line for position in positions) for line in written[1:])
    # The input is left as it was.
    assert SHIPPED.read_bytes() == raw

"""The benchmark scripts answer --help and refuse an unknown option at once,
instead of running for minutes or failing with a traceback."""
import pathlib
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

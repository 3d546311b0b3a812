"""The import-time version check, with runtime texts the running interpreter cannot have.

The module compares against the version whose headers it was built with,
which for the build under test is the running interpreter's.
"""
import subprocess
import sys

import pytest

OWN = f"{sys.version_info.major}.{sys.version_info.minor}"
MESSAGE = f"compiletime version {OWN} of module 'dead_band' does not match runtime version {{}}"
OTHERS = [version for version in ("3.11", "3.12", "3.13") if version != OWN]


@pytest.mark.parametrize("runtime, shown", [
    (f"{OWN}.7 (main, Dec  1 2023, 10:00:00) [GCC 12.2.0]", None),
    (OWN, None),
    (f"{OWN}0.1", None),          # only four characters are compared
    (f"{OWN}rc1", None),
    *[(f"{other}.1 (main)", other) for other in OTHERS],
    ("3.14.0", "3.14"),
    ("3.9.18", "3.9"),
    ("3.1", "3.1"),
    ("4.0", "4.0"),
    ("3.10.13+", "3.10"),
    ("", ""),
    (f"x{OWN}", ""),
])
def test_version_check(testing, runtime, shown):
    expected = None if shown is None else MESSAGE.format(shown)
    assert testing.version_warning(*sys.version_info[:2], runtime) == expected


def test_long_runtime_text_shows_at_most_four_characters(testing):
    assert testing.version_warning(*sys.version_info[:2], "9" * 500) == MESSAGE.format("9999")


def test_import_on_the_interpreter_built_for_issues_no_warning():
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import dead_band"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr

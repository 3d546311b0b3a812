"""Shared fixtures.

The test-only support module (`_dead_band_testing`) is never installed with
the package: it is built here, from this checkout, by the same CMake project
that builds `dead_band`, and links the same libraries (`src/core`,
`src/capi`).  Its build of them cannot differ from the installed module's:
both come from the same sources, with the same build type and the same
per-target flags (the option that adds the support module adds a target and
changes no flag); only a checkout edited after `pip install .` could differ,
and the README's test command installs first.
"""
import fcntl
import importlib
import os
import pathlib
import shlex
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, settings

# How fast examples come depends on the machine's load (other test workers,
# the sanitizers), not on the code: no example counts against a deadline,
# and slow generation is no failure.
settings.register_profile("loaded-machine", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("loaded-machine")

ROOT = pathlib.Path(__file__).resolve().parent.parent
# One build folder per interpreter version (cpython-311, cpython-312, ...),
# since one CMake build is configured for one interpreter.
# DEAD_BAND_TEST_BUILD_DIR puts the build elsewhere (the sanitizer run uses
# its own, configured with DEAD_BAND_TEST_CMAKE_ARGS).
BUILD = pathlib.Path(os.environ.get("DEAD_BAND_TEST_BUILD_DIR")
                     or ROOT / "build" / "testing" / sys.implementation.cache_tag).resolve()

BASE_PYTHON = getattr(sys, "_base_executable", sys.executable)


def _build_support_module():
    # Test workers build it one at a time: the first builds, the others find
    # the build up to date.
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _configure_and_build()


def _configure_and_build():
    extra = shlex.split(os.environ.get("DEAD_BAND_TEST_CMAKE_ARGS", ""))
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(BUILD),
        "-DDEAD_BAND_TESTING=ON",
        # The interpreter itself, not a virtual environment's launcher: every
        # environment of one interpreter can share the build.
        f"-DPython_EXECUTABLE={BASE_PYTHON}",
        "-DCMAKE_BUILD_TYPE=Release",
        *extra,
    ]
    for command in (configure, ["cmake", "--build", str(BUILD), "--target", "_dead_band_testing", "-j4"]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building the support module failed:\n{done.stdout}\n{done.stderr}")


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker for each core this process may run on (psutil,
    which pytest-xdist asks first, counts the machine's, whatever the
    affinity or `taskset` allows).  PYTEST_XDIST_AUTO_NUM_WORKERS, which
    pytest-xdist reads, still sets the number."""
    if "PYTEST_XDIST_AUTO_NUM_WORKERS" in os.environ:
        return None
    return len(os.sched_getaffinity(0))


@pytest.fixture(scope="session")
def testing():
    """The test-only support module: buffer exporter, view probe, format check."""
    _build_support_module()
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("_dead_band_testing")
    finally:
        sys.path.remove(str(BUILD))

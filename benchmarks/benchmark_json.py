"""The JSON document every benchmark script writes with `--json PATH`.

    {"benchmark": "cli_bench", "command": "python benchmarks/cli_bench.py --rows 100000 --json out.json",
     "machine": {...}, ...the script's own figures...}

`machine` holds the facts a figure depends on: the processor, its cores and
the load on them when the run starts (the machine may be shared), and the
versions of Python and of the libraries measured.  benchmarks/report.py
reads these documents and writes docs/performance.md from them.

Run as a script it only answers --help: it is a module of the benchmarks.
"""
import argparse
import importlib.metadata
import json
import os
import pathlib
import platform
import shlex
import sys

# The distributions whose versions a figure depends on; this project's is the one that holds dead_band.
LIBRARIES = ("dead-band-compression", "numpy", "pandas", "pyarrow", "numba")


def cpu_name() -> str:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def library_versions() -> dict:
    """The installed version of each library the benchmarks measure or compare with (None where absent)."""
    versions = {}
    for name in LIBRARIES:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = None
    return versions


def machine() -> dict:
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = None
    return {"cpu": cpu_name(), "cores": os.cpu_count(), "load_at_start": load, "python": platform.python_version(),
            "platform": platform.platform(), "libraries": library_versions()}


def command(argv=None) -> str:
    """The command line that ran the script, as it is typed from the checkout's top folder."""
    argv = sys.argv if argv is None else argv
    script = pathlib.Path(argv[0])
    return shlex.join(["python", f"benchmarks/{script.name}", *argv[1:]])


def add_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", type=pathlib.Path, default=None, metavar="PATH",
                        help="also write every figure as JSON to PATH (read by benchmarks/report.py)")


def write(path, benchmark: str, figures: dict, facts: dict | None = None) -> None:
    """Write `figures` as the document of `benchmark`; `facts` add to the machine's facts."""
    document = {"benchmark": benchmark, "command": command(), "machine": {**machine(), **(facts or {})}, **figures}
    pathlib.Path(path).write_text(json.dumps(document, indent=2, default=str) + "\n")


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()

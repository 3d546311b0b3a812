"""How long the command takes to answer `--help` and a bad command line, against the interpreter's own start.

    python benchmarks/startup_bench.py [--repeat N] [--json PATH]

Each command runs in a fresh interpreter (`python -m dead_band_tools.cli`,
and the installed `dead-band` script where it is on PATH) REPEAT times; the
best time of each is printed beside that of `python -c pass`, with the
difference, which the command aims to keep within 0.3 s.  The command loads
numpy, pandas and pyarrow only once it runs, so the difference is that of
argparse and the command's own modules.
"""
import argparse
import shutil
import subprocess
import sys
import time

import benchmark_json

TARGET_SECONDS = 0.3

CASES = {
    "--help": ["--help"],
    "compress --help": ["compress", "--help"],
    "misspelt option": ["compress", "in.csv", "--deadband", "0.5"],
}


def best_seconds(command: list[str], repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        best = min(best, time.perf_counter() - started)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=10, help="runs of each command, the best counted (default: 10)")
    benchmark_json.add_option(parser)
    args = parser.parse_args()
    repeat = max(1, args.repeat)
    rows = []

    base = best_seconds([sys.executable, "-c", "pass"], repeat)
    print(f"python -c pass: {base * 1000:.0f} ms (best of {repeat})")
    starts = {"python -m dead_band_tools.cli": [sys.executable, "-m", "dead_band_tools.cli"]}
    script = shutil.which("dead-band")
    if script is not None:
        starts["dead-band"] = [script]
    for start, command in starts.items():
        for case, arguments in CASES.items():
            seconds = best_seconds([*command, *arguments], repeat)
            difference = seconds - base
            verdict = "within" if difference <= TARGET_SECONDS else "BEYOND"
            print(f"{start} {case}: {seconds * 1000:.0f} ms, {difference * 1000:+.0f} ms over python -c pass "
                  f"({verdict} the target of {TARGET_SECONDS * 1000:.0f} ms)")
            rows.append({"start": start, "case": case, "seconds": seconds, "over_python": difference})
    if args.json is not None:
        benchmark_json.write(args.json, "startup_bench", {"repeat": repeat, "python_seconds": base,
                                                          "target_seconds": TARGET_SECONDS, "rows": rows})


if __name__ == "__main__":
    main()

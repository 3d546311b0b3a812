"""Write docs/performance.md from the benchmarks' JSON output.

    python benchmarks/report.py [RESULTS_FOLDER] [-o docs/performance.md] [--summary]

RESULTS_FOLDER (default benchmarks/results, where the committed documents
of the page are) holds the documents that the benchmark scripts write with
`--json PATH` (one file per script, any name ending in .json; see
benchmark_json.py).  The page gets one section per benchmark found, in a
fixed order, each with the exact command that made its figures; the machine
and the library versions are stated once, from the first document, with
any fact another document differs in named in that document's section.  A
new run replaces the page: it holds one set of figures, never a history.
The summary table at the top is the one the README shows.
"""
import argparse
import json
import pathlib
import sys

ORDER = ("run", "point_costs", "cli_bench", "startup_bench", "tools_bench", "tools_readers", "swinging_door_bench",
         "swinging_door_speed")
TITLES = {
    "run": "`compress_dataframe_cython` end to end",
    "point_costs": "What the kept rows of `compress_dataframe_cython` cost",
    "cli_bench": "The `dead-band` command",
    "startup_bench": "The `dead-band` command's start-up",
    "tools_bench": "`dead_band_tools`: `select` and `compress_tags`",
    "tools_readers": "`dead_band_tools.select` on columns of other dtypes",
    "swinging_door_bench": "The swinging door",
    "swinging_door_speed": "The swinging door beside a numba loop of each variant",
}
MACHINE_FACTS = ("cpu", "cores", "python", "platform")


class ReportError(Exception):
    """A results folder the page cannot be written from."""


def load(folder: pathlib.Path) -> dict:
    """The documents of `folder` by benchmark name."""
    documents = {}
    for path in sorted(folder.glob("*.json")):
        try:
            document = json.loads(path.read_text())
        except ValueError as error:
            raise ReportError(f"{path}: not JSON: {error}") from None
        name = document.get("benchmark") if isinstance(document, dict) else None
        if name not in TITLES:
            raise ReportError(f"{path}: not a benchmark's --json output (benchmark {name!r})")
        if name in documents:
            raise ReportError(f"{path}: a second document of {name}")
        documents[name] = document
    if not documents:
        raise ReportError(f"{folder}: no benchmark's .json file")
    return documents


# Formatting ------------------------------------------------------------------------------------------------------

def ms(seconds) -> str:
    return "-" if seconds is None else f"{seconds * 1e3:,.3g}" if seconds < 0.01 else f"{seconds * 1e3:,.1f}"


def ratio(value, digits: int = 2) -> str:
    return "-" if value is None else f"{value:,.{digits}f}"


def count(value) -> str:
    return "-" if value is None else f"{value:,}"


def table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def libraries(machine: dict) -> str:
    found = machine.get("libraries", {})
    return ", ".join(f"{name} {version}" for name, version in found.items() if version is not None)


def machine_lines(machine: dict) -> list:
    load = machine.get("load_at_start")
    shared = "" if load is None else f"; load average at the start of the run {load:.1f} (the machine is shared)"
    return [f"- Processor: {machine.get('cpu')}, {machine.get('cores')} cores{shared}",
            f"- Python {machine.get('python')} on {machine.get('platform')}",
            f"- Libraries: {libraries(machine)}"]


def differences(machine: dict, first: dict) -> list:
    """The facts of `machine` that differ from those stated at the top."""
    found = [f"{fact} {machine.get(fact)}" for fact in MACHINE_FACTS if machine.get(fact) != first.get(fact)]
    if machine.get("libraries") != first.get("libraries"):
        found.append(f"libraries {libraries(machine)}")
    return found


# The sections, one per benchmark ---------------------------------------------------------------------------------

def find(found: list, **keys):
    """The first of `found` whose keys have the given values, or None."""
    for row in found:
        if all(row.get(key) == value for key, value in keys.items()):
            return row
    return None


def run_section(document: dict) -> list:
    rows = document["rows"]
    lines = ["Times are medians. (1) end to end; (2) the `apply` of the module's own converter alone (the",
             "Timestamp column converted through pandas); (3) a plain pure-Python loop; (4) the selection",
             "alone, timestamps converted; (5) one `np.max` over each column (the memory floor); (6) the",
             "Timestamp conversion alone.", ""]
    lines += table(["shape", "rows", "kept", "(1) ms", "(2) ms", "(3) ms", "(4) ms", "(5) ms", "(6) ns/row",
                    "(2)/(1)", "(3)/(1)", "(4)/(5)", "peak (1) MB"],
                   [[row["shape"], count(row["rows"]), f"{100 * row['retained'] / row['rows']:.2f}%",
                     ms(row["e2e_s"]), ms(row["apply_s"]), ms(row["python_s"]), ms(row["select_s"]),
                     ms(row["floor_s"]), f"{row['convert_ns_per_row']:.1f}", ratio(row["apply_over_e2e"], 0),
                     ratio(None if not row.get("e2e_over_python") else 1 / row["e2e_over_python"], 1),
                     ratio(row["select_over_floor"]),
                     "-" if row.get("peak_bytes") is None else f"{row['peak_bytes'] / 2**20:,.1f}"]
                    for row in rows])
    lines += ["", "Targets:", ""]
    lines += [f"- {target['verdict']}: {target['target']}" + (f" ({target['figures']})" if target["figures"] else "")
              for target in document["targets"]]
    failures = document.get("failure_paths") or []
    if failures:
        lines += ["", "Failure paths (a refused call, from its second time on):", ""]
        lines += table(["kind", "exception", "first us", "later us"],
                       [[row["kind"], row["exception"], f"{row['first_failure_us']:.1f}",
                         f"{row['later_failure_us']:.2f}"] for row in failures])
    return lines


def point_costs_section(document: dict) -> list:
    lines = ["The selection alone on the realistic series, split into the walk over the rows (`loop`, limits",
             "that keep no row after the first) and the making of the kept `[int, float, int]` points; beside",
             "it the same points made by plain Python from ready columns. Medians.", ""]
    lines += table(["rows", "points", "floor ms", "loop ms", "call ms", "page faults", "young collection ms",
                    "points ns each", "plain Python ns each"],
                   [[count(row["rows"]), count(row["points"]), ms(row["floor"]), ms(row["loop"]), ms(row["call"]),
                     f"{row['faults']:,.0f}", ms(row["young"]), f"{row['points_s'] * 1e9 / row['points']:.0f}",
                     f"{(row['python'] + row['python_young']) * 1e9 / row['points']:.0f}"]
                    for row in document["sizes"]])
    return lines


def cli_section(document: dict) -> list:
    lines = [f"{document['rows']:,} rows a file (a random walk, one reading a second; dead band 1 keeps "
             f"{document['kept']:,} rows), {document['tags']:,} interleaved tags for `--by`, best of "
             f"{document['repeat']}; peak memory (RSS) at {document['rows']:,} and {document['large_rows']:,} rows.",
             ""]
    lines += table(["ratio", "value", "target", "verdict", "figures"],
                   [[row["label"], f"{row['ratio']:.2f}x", f"<= {row['target']:g}x", row["verdict"],
                     row["detail"]] for row in document["ratios"]])
    return lines


def startup_section(document: dict) -> list:
    lines = [f"Best of {document['repeat']} runs of each in a fresh interpreter, against `python -c pass` "
             f"({ms(document['python_seconds'])} ms); the aim is {ms(document['target_seconds'])} ms over it.", ""]
    lines += table(["command", "case", "ms", "ms over `python -c pass`"],
                   [[row["start"], f"`{row['case']}`", ms(row["seconds"]), ms(row["over_python"])]
                    for row in document["rows"]])
    return lines


def tools_section(document: dict) -> list:
    cores = document["machine"].get("cores_available")
    lines = ["Best of the repeats; `speed-up` is one worker's time over this row's (threaded rows) or the numba",
             f"loop's time over `select`'s or `compress_tags`' (numba rows: above 1 where ours is faster). "
             f"Cores available: {cores}.", ""]
    lines += table(["case", "rows", "tags", "workers", "ms", "M rows/s", "vs floor", "speed-up", "kept"],
                   [[row["case"], count(row["rows"]), count(row["tags"]), row["workers"], ms(row["seconds"]),
                     f"{row['rows_per_s'] / 1e6:.1f}", ratio(row["vs_floor"]), ratio(row["speedup"]),
                     count(row["retained"])] for row in document["rows"]])
    if document.get("small_calls"):
        lines += ["", "One small call (the fixed cost a caller pushing small chunks pays each time):", ""]
        lines += table(["timestamps", "rows", "select us", "numba us", "select / numba"],
                       [[row["timestamps"], count(row["rows"]), f"{row['select_us']:.2f}", f"{row['numba_us']:.2f}",
                         f"{row['ratio']:.2f}"] for row in document["small_calls"]])
    if document["machine"]["libraries"].get("numba") is None:
        lines += ["", "numba was not installed for this run: the rows beside a numba loop are left out."]
    return lines


def readers_section(document: dict) -> list:
    lines = [f"`select` over the same {document['rows']:,} readings in other forms, best of {document['repeats']}, "
             "the cases taking turns.", ""]
    lines += table(["case", "ms", "M rows/s", "vs direct", "kept"],
                   [[row["case"], ms(row["seconds"]), f"{row['rows_per_s'] / 1e6:.1f}", ratio(row["vs_direct"]),
                     count(row["retained"])] for row in document["cases"]])
    return lines


def door_section(document: dict) -> list:
    lines = ["Speed, best of the repeats; `x` is the time over `select`'s (first rows), the speed-up of 8 threads",
             "over one, and the plain Python loop's time over the native walk's (last row).", ""]
    lines += table(["case", "rows", "kept", "ms", "x"],
                   [[row["case"], count(row["rows"]), count(row["kept"]), ms(row["seconds"]), ratio(row["ratio"])]
                    for row in document["speed"]])
    lines += ["", "Rows kept at an equal bound e on the error (max time off), with the largest error of both",
              "reconstructions: step-hold (what the dead band bounds) and linear (what the door bounds).", ""]
    lines += table(["series", "e", "method", "parameters", "kept", "ratio", "hold max", "linear max"],
                   [[row["series"], f"{row['error']:g}", row["method"], row["parameters"], count(row["kept"]),
                     f"{row['rows'] / row['kept']:.1f}:1", f"{row['hold_max']:.4g}", f"{row['linear_max']:.4g}"]
                    for row in document["methods"]])
    return lines


def door_speed_section(document: dict) -> list:
    machine = document["machine"]
    cpus = document.get("cpus")
    pinned = "" if not cpus or len(cpus) == machine.get("cores") else f", pinned to CPU {', '.join(map(str, cpus))}"
    start, end = machine.get("load_at_start"), document.get("load_at_end")
    load = "" if start is None or end is None else f"; load average {start:.1f} at the start, {end:.1f} at the end"
    lines = ["`swinging_door(...)` on numpy columns beside a numba loop of the same variant (test-only code that",
             "keeps the same rows, checked before timing), best of "
             f"{document['repeat']}, the two taking turns in one process{pinned}{load}.",
             "`ours / numba` is our time over the loop's.", ""]
    lines += table(["series", "variant", "rows", "kept", "ours ms", "numba ms", "ours / numba"],
                   [[row["series"], row["variant"], count(row["rows"]), count(row["kept"]), ms(row["seconds"]),
                     ms(row["numba_seconds"]), ratio(row["ratio"])] for row in document["rows"]])
    if machine["libraries"].get("numba") is None:
        lines += ["", "numba was not installed for this run: the loops beside ours are left out."]
    return lines


SECTIONS = {"run": run_section, "point_costs": point_costs_section, "cli_bench": cli_section,
            "startup_bench": startup_section,
            "tools_bench": tools_section, "tools_readers": readers_section, "swinging_door_bench": door_section,
            "swinging_door_speed": door_speed_section}


# The summary: each entry point against what a user would otherwise use ----------------------------------------

def summary_rows(documents: dict) -> list:
    """(what, peer, ratio text, benchmark) for the peers the documents measured; higher ratios are better
    except where the text says otherwise."""
    found = []
    run = documents.get("run")
    if run:
        for size in (10**6, 10**5):
            row = find(run["rows"], shape="realistic", rows=size)
            if row and row.get("apply_over_e2e"):
                found.append((f"`compress_dataframe_cython`, {size:,} rows", "pandas `apply` of the same converter",
                              f"{row['apply_over_e2e']:,.0f}x faster", "run"))
                if row.get("e2e_over_python"):
                    found.append((f"`compress_dataframe_cython`, {size:,} rows", "a plain Python loop",
                                  f"{1 / row['e2e_over_python']:,.0f}x faster", "run"))
                break
    tools = documents.get("tools_bench")
    if tools:
        for series in ("walk", "every row kept", "flat"):
            numba_row = find(tools["rows"], case=f"numba loop, {series}", rows=10**6)
            if numba_row:
                found.append((f"`select`, 10^6 rows ({series})", "a numba loop of the same rule",
                              f"{numba_row['speedup']:.2f}x faster" if numba_row["speedup"] >= 1 else
                              f"{1 / numba_row['speedup']:.2f}x slower", "tools_bench"))
        for row in tools["rows"]:
            if row["case"].startswith("numba state loop ") and row["speedup"]:
                found.append((f"`compress_tags`, {row['tags']:,} tags of {row['rows'] // row['tags']:,} rows "
                              f"({row['case'].removeprefix('numba state loop ')})",
                              "a numba loop over a state array", f"{row['speedup']:.2f}x faster"
                              if row["speedup"] >= 1 else f"{1 / row['speedup']:.2f}x slower", "tools_bench"))
    door = documents.get("swinging_door_bench")
    if door:
        row = find(door["speed"], case="plain Python loop, strict")
        if row:
            found.append((f"`swinging_door`, {row['rows']:,} rows", "a plain Python loop",
                          f"{row['ratio']:,.0f}x faster", "swinging_door_bench"))
    speed = documents.get("swinging_door_speed")
    if speed:
        rows = [find(speed["rows"], series="random walk", variant=variant, rows=10**6) for variant in
                ("strict", "classic", "reach")]
        if all(row and row["ratio"] for row in rows):
            found.append(("`swinging_door`, 10^6 rows (random walk), strict / classic / reach",
                          "a numba loop of the same variant",
                          " / ".join(f"{row['ratio']:.2f}" for row in rows) + " x its time", "swinging_door_speed"))
    cli = documents.get("cli_bench")
    if cli:
        for label, what, peer in (("CSV compress / pyarrow.csv read", "`dead-band compress`, CSV",
                                   "`pyarrow.csv.read_csv` of the same file, typed"),
                                  ("Parquet compress / pyarrow.parquet", "`dead-band compress`, Parquet",
                                   "`pyarrow.parquet.read_table` of the same file")):
            row = find(cli["ratios"], label=label)
            if row:
                found.append((f"{what}, {cli['rows']:,} rows", peer,
                              f"{row['ratio']:.2f}x the time of the read alone (ours also writes)", "cli_bench"))
    startup = documents.get("startup_bench")
    if startup:
        row = find(startup["rows"], start="dead-band", case="--help") or find(startup["rows"], case="--help")
        if row:
            found.append(("`dead-band --help`", "`python -c pass` (the interpreter's own start)",
                          f"{ms(row['over_python'])} ms more", "startup_bench"))
    return found


def summary_lines(documents: dict) -> list:
    return table(["what", "against", "ratio"], [[what, peer, text] for what, peer, text, _ in summary_rows(documents)])


def page(documents: dict) -> str:
    ordered = [name for name in ORDER if name in documents]
    first = documents[ordered[0]]["machine"]
    lines = ["# Performance", "",
             "Written by `python benchmarks/report.py` from the benchmarks' `--json` output; do not edit it by",
             "hand: run the commands below and the report again, and commit the new page.", "",
             "## Machine", ""]
    lines += machine_lines(first)
    lines += ["", "## Summary", "", "Each entry point against what a user would otherwise pick, from the sections "
              "below.", ""]
    lines += summary_lines(documents)
    for name in ordered:
        document = documents[name]
        lines += ["", f"## {TITLES[name]}", "", "```bash", document["command"], "```", ""]
        other = differences(document["machine"], first)
        if other:
            lines += [f"Run with {', '.join(other)}.", ""]
        lines += SECTIONS[name](document)
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", type=pathlib.Path, nargs="?", default=pathlib.Path("benchmarks/results"),
                        help="folder of the benchmarks' .json files (default benchmarks/results)")
    parser.add_argument("-o", "--output", type=pathlib.Path, default=pathlib.Path("docs/performance.md"),
                        help="the page to write (default docs/performance.md)")
    parser.add_argument("--summary", action="store_true", help="print only the summary table (as the README has it)")
    args = parser.parse_args(argv)
    try:
        documents = load(args.results)
        text = "\n".join(summary_lines(documents)) + "\n" if args.summary else page(documents)
    except (OSError, ReportError) as error:
        print(f"report: {error}", file=sys.stderr)
        return 1
    except KeyError as error:
        print(f"report: a document lacks the figure {error}", file=sys.stderr)
        return 1
    if args.summary:
        sys.stdout.write(text)
    else:
        args.output.write_text(text)
        print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

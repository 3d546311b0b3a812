"""The summary of a run: its lines as printed, and its JSON for scripts."""
import json
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from dead_band_tools.cli.arguments import DeadBand, Deviation, SpanOption
from dead_band_tools.cli.common import CliError, short_number
from dead_band_tools.cli.retained import Spans


def ratio_text(rows_in: int, rows_out: int) -> str:
    if rows_out == 0:
        return "n/a (no rows)"
    return f"{rows_in / rows_out:.1f}:1, {rows_out / rows_in:.2%} of rows kept"


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def print_summary(rows_in: int, rows_out: int, seconds: float, extra: Sequence[tuple[str, str]] = (),
                  stream: Any = None) -> None:
    lines = [("rows in", f"{rows_in:,}"), ("rows out", f"{rows_out:,}"), ("ratio", ratio_text(rows_in, rows_out)),
             ("time", _duration(seconds)), *extra]
    width = max(len(key) for key, _ in lines) + 1
    for key, value in lines:
        print(f"{key + ':':<{width}} {value}", file=stream)


def write_summary_json(path: Path, summary: dict[str, Any], shown: Path) -> None:
    """The summary of a run as JSON, for scripts, written at `path` (a
    temporary, or the file itself); a failure names `shown`, the file the
    user named."""
    try:
        with open(path, "w", encoding="utf-8") as file:
            file.write(json.dumps(summary, indent=2) + "\n")
    except OSError as exc:
        raise CliError(f"{shown}: cannot write: {exc.strerror or exc}") from None


def _of_configured_span(band: DeadBand, configured: SpanOption) -> str:
    return f"{band} of the configured span {configured} = {short_number(band.resolve(configured.width))}"


def dead_band_text(dead_band: DeadBand, spans: Spans | None, by_tag: bool,
                   configured: SpanOption | None = None) -> str:
    """`configured`: the span of --span (or --low, --high) that percentages are taken of, if given."""
    if not dead_band.percent:
        return f"{dead_band}"
    if configured is not None:
        return _of_configured_span(dead_band, configured)
    if by_tag or spans is None:
        return f"{dead_band} of each tag's span"
    found = spans.span(None)
    return f"{dead_band} of the span {short_number(found)} = {short_number(dead_band.resolve(found))}"


def deviation_text(deviation: Deviation, spans: Spans | None, by_tag: bool,
                   configured: SpanOption | None = None) -> str:
    """`configured`: the span of --span (or --low, --high) that percentages are taken of, if given."""
    if not deviation.percent:
        return f"{deviation}"
    if configured is not None:
        return _of_configured_span(deviation, configured)
    if by_tag or spans is None:
        return f"{deviation} of each tag's span"
    found = spans.span(None, overflow=float("inf"))
    return f"{deviation} of the span {short_number(found)} = {short_number(deviation.resolve(found))}"

"""What dead-band tune prints: the sweep table (one series, or per tag), the
suggestion, why a target cannot be reached, and the limits file it writes."""
import csv
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Any

import numpy as np

from dead_band_tools.cli import limits_file
from dead_band_tools.cli.arguments import DeadBand, Limits, SpanOption
from dead_band_tools.cli.common import Int64Array, counted
from dead_band_tools.cli.retained import SpanTracker
from dead_band_tools.cli.summary import ratio_text
from dead_band_tools.cli.tune_errors import ErrorStream
from dead_band_tools.cli.writing import atomic_output


@dataclass
class SweepResult:
    """What the sweep measured, by series code: `keys` the tags (None
    without), `rows` and `nans` the rows and NaN readings, `streams` the
    errors of each setting, `forced` the rows an infinite dead band keeps
    with --max-time and `unforced` without it (None when max time is inf)."""

    keys: list[Any]
    rows: Int64Array
    nans: Int64Array
    streams: list[ErrorStream]
    forced: Int64Array
    unforced: Int64Array | None
    seen: SpanTracker

    @cached_property
    def counts(self) -> tuple[list[int], list[int], list[int]]:
        """`rows`, `nans` and `forced` as lists: a table of many tags reads
        them element by element, which costs a numpy array ten times more."""
        return self.rows.tolist(), self.nans.tolist(), self.forced.tolist()

    @cached_property
    def figures(self) -> list[tuple[list[Any], ...]]:
        """Each setting's figures as lists by code: rows kept, then largest,
        sum and count of the hold errors, then of the linear ones."""
        return [(figures.kept.tolist(), *(array.tolist() for array in figures.hold),
                 *(array.tolist() for array in figures.linear))
                for figures in (stream.figures for stream in self.streams)]


@dataclass
class Report:
    path: str
    method: str
    settings: Sequence[DeadBand]
    limits: Limits
    result: SweepResult
    target_ratio: float | None
    # The target of the per-tag suggestion when none is given.
    tag_target: float
    by_tag: bool
    per_tag: bool
    as_csv: bool
    # The figure that orders the tags (a key of SORT_KEYS); None: in file order.
    sort: str | None = None
    variant: str = "strict"
    # The configured span that every percentage is of; None: each series' own.
    span: SpanOption | None = None

    def span_of(self, key: Any) -> float:
        """The span that the percentages of the series of tag `key` are of."""
        return self.span.width if self.span is not None else self.result.seen.span(key)

    @property
    def option(self) -> str:
        return "--deviation" if self.method == "swinging-door" else "--dead-band"

    @property
    def setting_name(self) -> str:
        return "deviation" if self.method == "swinging-door" else "dead band"


@dataclass
class SweepRow:
    """One setting over one series: rows, and the errors of both reconstructions."""

    setting: DeadBand
    absolute: float
    tag: Any
    rows_in: int
    rows_kept: int
    nans: int
    hold_max: float
    hold_mean: float
    linear_max: float
    linear_mean: float
    # The ratio that the rows an infinite dead band (or deviation) keeps allow at most.
    cap: float
    # Whether some step-hold error is larger than the dead band (beyond its rounding).
    beyond_band: bool = False

    @property
    def share(self) -> float:
        return self.rows_kept / self.rows_in if self.rows_in else math.nan

    @property
    def ratio(self) -> float:
        return self.rows_in / self.rows_kept if self.rows_kept else math.nan


# What --sort orders the tags by, and whether the largest comes first: the
# least compressed tags and those with the largest errors lead.
SORT_KEYS = {"ratio": ("ratio", False), "hold-max": ("hold_max", True), "hold-mean": ("hold_mean", True),
             "linear-max": ("linear_max", True), "linear-mean": ("linear_mean", True)}
# The tag column of the rows for all tags together.
ALL_TAGS = "(all tags)"


def _mean(total: float, counted: int) -> float:
    return total / counted if counted else math.nan


def series_row(report: Report, code: int, setting: int) -> SweepRow:
    """Setting number `setting` of the sweep over the series of `code`."""
    result = report.result
    key = result.keys[code]
    rows, nans, forced_rows = result.counts
    rows_in, forced = rows[code], forced_rows[code]
    kept, hold_max, hold_total, hold_count, linear_max, linear_total, linear_count = result.figures[setting]
    absolute = report.settings[setting].resolve(report.span_of(key))
    # The rule compares the difference rounded to single precision.
    beyond = report.method == "dead-band" and hold_max[code] > absolute * (1 + 2.0**-23) + 2.0**-149
    return SweepRow(report.settings[setting], absolute, key, rows_in, kept[code], nans[code], hold_max[code],
                    _mean(hold_total[code], hold_count[code]), linear_max[code],
                    _mean(linear_total[code], linear_count[code]), rows_in / forced if forced else math.nan, beyond)


def total_row(report: Report, picked: Sequence[tuple[int, int]]) -> SweepRow:
    """All the series of `picked` (pairs of series code and setting number) as one: rows summed, the largest
    errors of all, the mean errors over every compared reading. The setting is the first pair's."""
    result = report.result
    rows, nans, forced_rows = result.counts
    rows_in = kept = nan_count = forced = hold_count = linear_count = 0
    hold_max = linear_max = hold_total = linear_total = 0.0
    beyond = False
    for code, setting in picked:
        figures = result.figures[setting]
        rows_in += rows[code]
        nan_count += nans[code]
        forced += forced_rows[code]
        kept += figures[0][code]
        # max() keeps a NaN of a series with nothing compared out of the total.
        hold_max = max(hold_max, figures[1][code]) if figures[3][code] else hold_max
        hold_total += figures[2][code]
        hold_count += figures[3][code]
        linear_max = max(linear_max, figures[4][code]) if figures[6][code] else linear_max
        linear_total += figures[5][code]
        linear_count += figures[6][code]
        beyond = beyond or series_row(report, code, setting).beyond_band
    shown = report.settings[picked[0][1] if picked else 0]
    return SweepRow(shown, shown.amount, ALL_TAGS, rows_in, kept, nan_count,
                    hold_max if hold_count else math.nan, _mean(hold_total, hold_count),
                    linear_max if linear_count else math.nan, _mean(linear_total, linear_count),
                    rows_in / forced if forced else math.nan, beyond)


def series_rows(report: Report, code: int) -> list[SweepRow]:
    """One row per setting for the series of `code`."""
    return [series_row(report, code, setting) for setting in range(len(report.settings))]


def suggest(rows: Sequence[SweepRow], target_ratio: float) -> SweepRow | None:
    """The smallest setting of the sweep that keeps at most one row in
    `target_ratio`: the one with the least error among those that meet it."""
    meeting = [row for row in rows if row.rows_kept and row.ratio >= target_ratio]
    return meeting[0] if meeting else None


def shortfall(report: Report, code: int, target: float, *, short: bool = False) -> str | None:
    """Why no setting can reach `target` for the series of `code`, when the
    rows forced whatever the setting (measured with an infinite one) cap the
    ratio below it; None when they do not."""
    result = report.result
    rows, _, forced_rows = result.counts
    rows_in, forced = rows[code], forced_rows[code]
    cap = rows_in / forced
    if cap >= target:
        return None
    free = rows_in / int(result.unforced[code]) if result.unforced is not None else cap
    max_time = f"--max-time {report.limits.max_seconds:g}"
    if short:
        return f"max time caps it at {cap:.1f}:1" if free > cap else f"forced rows cap it at {cap:.1f}:1"
    measured = f"(measured: an infinite {report.setting_name} keeps {forced:,} of the {counted(rows_in, 'row')})"
    if free >= target:
        return (f"no {report.setting_name} can reach {target:g}:1 with {max_time}: the rows that max time forces cap "
                f"the ratio at {cap:.1f}:1 {measured}; a larger --max-time, or inf, lets it pass")
    if free > cap:
        return (f"no {report.setting_name} can reach {target:g}:1: with {max_time} the rows that max time forces "
                f"cap the ratio at {cap:.1f}:1 {measured}, and without max time the first row, quality changes and "
                f"NaN readings would still cap it at {free:.1f}:1")
    return (f"no {report.setting_name} can reach {target:g}:1: the first row, quality changes and NaN readings cap "
            f"the ratio at {cap:.1f}:1 {measured}")


def _number(number: float | None) -> str:
    if number is None or math.isnan(number):
        return "-"
    return f"{number:.4g}"


def _percent(setting: DeadBand) -> str:
    return f"{setting.amount:g}%" if setting.percent else "-"


TABLE_HEADER = ["percent", "rows kept", "share", "ratio", "hold max", "hold mean", "linear max", "linear mean"]


def _cells(row: SweepRow) -> list[str]:
    return [_number(row.absolute), _percent(row.setting), f"{row.rows_kept:,}",
            f"{row.share:.2%}" if row.rows_in else "-", f"{row.ratio:.1f}:1" if row.rows_kept else "-",
            _number(row.hold_max), _number(row.hold_mean), _number(row.linear_max), _number(row.linear_mean)]


def print_table(header: Sequence[str], body: Sequence[Sequence[str]], notes: Sequence[str], *,
                text_first: bool = False) -> None:
    """Numbers right-aligned (a first column of text, the tags, left-aligned),
    a note (such as "<- suggested") after each line."""
    widths = [max(len(header[i]), *(len(line[i]) for line in body)) for i in range(len(header))]

    def joined(cells: Sequence[str]) -> str:
        return "  ".join(cell.ljust(width) if text_first and column == 0 else cell.rjust(width)
                         for column, (cell, width) in enumerate(zip(cells, widths)))

    print(joined(header).rstrip())
    for line, note in zip(body, notes):
        print((joined(line) + "  " + note).rstrip())


def _tag_text(tag: Any) -> str:
    return "" if tag is None else str(tag)


def _csv_header(report: Report) -> list[str]:
    tag = ["tag"] if report.by_tag else []
    name = "deviation" if report.method == "swinging-door" else "dead_band"
    return [*tag, name, "percent", "rows_in", "rows_kept", "share", "ratio", "hold_max_error", "hold_mean_error",
            "linear_max_error", "linear_mean_error", "nan_readings", "ratio_cap", "suggested"]


def _csv_cells(report: Report, row: SweepRow, chosen: bool) -> list[Any]:
    tag = [_tag_text(row.tag)] if report.by_tag else []
    return [*tag, repr(row.absolute), repr(row.setting.amount) if row.setting.percent else "", row.rows_in,
            row.rows_kept, repr(row.share), repr(row.ratio), repr(row.hold_max), repr(row.hold_mean),
            repr(row.linear_max), repr(row.linear_mean), row.nans, repr(row.cap), "yes" if chosen else ""]


def _unsuggested_csv_cells(report: Report, row: SweepRow) -> list[Any]:
    """A tag without a suggestion: its rows and NaN readings, no setting."""
    return [_tag_text(row.tag), "", "", row.rows_in, "", "", "", "", "", "", "", row.nans, repr(row.cap), ""]


def _target(report: Report) -> float:
    return report.target_ratio if report.target_ratio is not None else report.tag_target


def _header_lines(report: Report) -> None:
    result = report.result
    rows_in, nans = int(result.rows.sum()), int(result.nans.sum())
    percent = any(setting.percent for setting in report.settings)
    if report.by_tag:
        described = f"{counted(rows_in, 'row')} in {counted(len(result.keys), 'tag')}"
        if percent and report.span is None:
            described += ", percentages of each tag's span"
    else:
        described = f"{counted(rows_in, 'row')}, span {result.seen.span(None):g}"
    if percent and report.span is not None:
        described += f", percentages of the configured span {report.span}"
    nan_text = f"; {counted(nans, 'NaN reading')}, not compared" if nans else "; no NaN readings"
    print(f"{report.path}: {described}; {report.limits.describe()}{nan_text}")
    method = f"swinging door ({report.variant})" if report.method == "swinging-door" else "dead band"
    print(f"method: {method}; errors: |value - reconstruction| at every reading: \"hold\" holds the last kept "
          "value, \"linear\" joins the kept rows by straight lines")
    print()


def door_keeps_every_row(report: Report, code: int) -> str | None:
    """For the swinging door, why every row of the series of `code` is kept when max time is to blame: an
    infinite deviation keeps them all with max time and fewer without it; None otherwise."""
    result = report.result
    rows, _, forced_rows = result.counts
    if report.method != "swinging-door" or result.unforced is None or forced_rows[code] < rows[code]:
        return None
    if int(result.unforced[code]) >= rows[code]:
        return None
    return (f"the swinging door keeps every row because of --max-time {report.limits.max_seconds:g}: max time is "
            f"at most the sampling interval (readings two apart lie more than max time apart), and the door keeps "
            f"the reading held before each reading more than max time after the last kept row (measured: an "
            f"infinite deviation keeps all {rows[code]:,} rows, {int(result.unforced[code]):,} without max time); a "
            f"larger --max-time, or inf, lets it compress")


def _print_single(report: Report) -> None:
    rows = series_rows(report, 0)
    chosen = suggest(rows, report.target_ratio) if report.target_ratio is not None else None
    if report.as_csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(_csv_header(report))
        for row in rows:
            writer.writerow(_csv_cells(report, row, row is chosen))
        return
    _header_lines(report)
    print_table([report.setting_name, *TABLE_HEADER], [_cells(row) for row in rows],
                ["<- suggested" if row is chosen else "" for row in rows])
    print()
    if any(row.beyond_band for row in rows):
        print("some errors exceed the dead band: a row at the very time of the last kept row, or within min time "
              "of it, is dropped whatever its value")
    every_row = door_keeps_every_row(report, 0)
    if every_row is not None:
        print(every_row)
    if report.target_ratio is None:
        print("give --target-ratio R (rows in per row kept) for a suggestion")
        return
    if chosen is None:
        why = shortfall(report, 0, report.target_ratio)
        if why is None:
            largest = rows[-1]
            why = (f"no {report.setting_name} of the sweep reaches {report.target_ratio:g}:1; the largest, "
                   f"{largest.setting}, gives {ratio_text(largest.rows_in, largest.rows_kept)}: try larger ones "
                   f"with {report.option}")
        print(why)
        return
    method = "--method swinging-door " if report.method == "swinging-door" else ""
    span = f" {report.span.options()}" if report.span is not None and chosen.setting.percent else ""
    print(f"suggested: {method}{report.option} {chosen.setting}{span}: the smallest {report.setting_name} of the sweep "
          f"that reaches {report.target_ratio:g}:1: {ratio_text(chosen.rows_in, chosen.rows_kept)}, hold max error "
          f"{_number(chosen.hold_max)}, linear max error {_number(chosen.linear_max)}")


def tag_suggestions(report: Report) -> list[tuple[list[SweepRow], SweepRow | None]]:
    """Every tag's rows and the one suggested for it: one row per setting
    with --per-tag; else only the suggested row, or without one the first
    (all that the table and the limits file show), the suggestions found
    for every tag at once."""
    target = _target(report)
    tags = len(report.result.keys)
    if report.per_tag:
        found = []
        for code in range(tags):
            rows = series_rows(report, code)
            found.append((rows, suggest(rows, target)))
        return found
    kept = np.array([figures.kept for figures in (stream.figures for stream in report.result.streams)],
                    dtype=np.int64).reshape(len(report.settings), tags)
    with np.errstate(divide="ignore", invalid="ignore"):
        # As suggest(): the first setting that keeps rows, at most one in `target`.
        meets = (kept > 0) & (report.result.rows / kept >= target)
    first: list[int] = meets.argmax(axis=0).tolist()
    suggested: list[bool] = np.any(meets, axis=0).tolist()
    found = []
    for code in range(tags):
        row = series_row(report, code, first[code] if suggested[code] else 0)
        found.append(([row], row if suggested[code] else None))
    return found


def _tag_note(report: Report, code: int, target: float) -> str:
    return shortfall(report, code, target, short=True) or f"no {report.setting_name} of the sweep reaches {target:g}:1"


def _sort_key(report: Report, rows: list[SweepRow], chosen: SweepRow | None) -> float:
    """The figure of a tag that --sort orders by: that of its suggested row (any with --per-tag: its first);
    NaN for a tag without one, which goes last."""
    assert report.sort is not None
    row = chosen if chosen is not None else (rows[0] if report.per_tag else None)
    if row is None:
        return math.nan
    name, _ = SORT_KEYS[report.sort]
    figure: float = getattr(row, name)
    return figure


def ordered(report: Report, suggestions: Sequence[tuple[list[SweepRow], SweepRow | None]]) \
        -> list[tuple[int, list[SweepRow], SweepRow | None]]:
    """The tags' codes with their rows, in file order or as --sort orders them (ties and NaN in file order)."""
    found = [(code, rows, chosen) for code, (rows, chosen) in enumerate(suggestions)]
    if report.sort is None:
        return found
    largest_first = SORT_KEYS[report.sort][1]
    keys = [_sort_key(report, rows, chosen) for _, rows, chosen in found]

    def key(position: int) -> tuple[bool, float]:
        figure = keys[position]
        return math.isnan(figure), -figure if largest_first else figure

    return [found[position] for position in sorted(range(len(found)), key=key)]


def _total_rows(report: Report, suggestions: Sequence[tuple[list[SweepRow], SweepRow | None]]) \
        -> tuple[list[list[str]], str]:
    """The table's lines for all tags together: one per setting with --per-tag, else one of every tag at its
    suggested setting; and a note on what they leave out."""
    codes = range(len(suggestions))
    if report.per_tag:
        totals = [total_row(report, [(code, setting) for code in codes]) for setting in range(len(report.settings))]
        return [_total_cells(report, row, same_setting=True) for row in totals], ""
    picked = [(code, report.settings.index(chosen.setting)) for code, (_, chosen) in enumerate(suggestions)
              if chosen is not None]
    left_out = len(suggestions) - len(picked)
    note = f"{counted(left_out, 'tag')} without a suggestion left out" if left_out else ""
    if not picked:
        return [], note
    row = total_row(report, picked)
    return [_total_cells(report, row, same_setting=len({setting for _, setting in picked}) == 1)], note


def _total_cells(report: Report, row: SweepRow, *, same_setting: bool) -> list[str]:
    cells = _cells(row)
    # A percentage stands for another amount in each tag, and the tags may each have their own setting.
    shown = same_setting and not row.setting.percent
    setting = [_number(row.setting.amount) if shown else "-", _percent(row.setting) if same_setting else "-"]
    return [row.tag, *setting, f"{row.rows_in:,}", *cells[2:], f"{row.nans:,}"]


def _print_by_tag(report: Report, suggestions: Sequence[tuple[list[SweepRow], SweepRow | None]]) -> None:
    target = _target(report)
    if report.as_csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(_csv_header(report))
        for _, rows, chosen in ordered(report, suggestions):
            if report.per_tag:
                writer.writerows(_csv_cells(report, row, row is chosen) for row in rows)
            elif chosen is not None:
                writer.writerow(_csv_cells(report, chosen, True))
            else:
                writer.writerow(_unsuggested_csv_cells(report, rows[0]))
        return
    _header_lines(report)
    header = ["tag", report.setting_name, *TABLE_HEADER[:1], "rows in", *TABLE_HEADER[1:], "NaNs"]
    body, notes = [], []
    for code, rows, chosen in ordered(report, suggestions):
        shown = rows if report.per_tag else [chosen or rows[0]]
        for row in shown:
            cells = _cells(row)
            if not report.per_tag and chosen is None:
                cells = ["-"] * len(cells)
            body.append([_tag_text(row.tag), *cells[:2], f"{row.rows_in:,}", *cells[2:], f"{row.nans:,}"])
            if row is chosen:
                notes.append("<- suggested")
            else:
                notes.append(_tag_note(report, code, target) if chosen is None and row is shown[-1] else "")
    totals, left_out = _total_rows(report, suggestions)
    body += totals
    notes += [left_out] * len(totals)
    print_table(header, body, notes, text_first=True)
    print()
    given = "" if report.target_ratio is not None else " (without --target-ratio)"
    print(f"suggested per tag: the smallest {report.setting_name} of the sweep that reaches {target:g}:1{given}")
    if totals:
        each = "at each setting" if report.per_tag else "each at its suggested setting"
        print(f"{ALL_TAGS}: every tag's rows together, {each}: rows summed, the largest errors of all, the mean "
              "errors over every compared reading")
    elif left_out:
        print(f"{ALL_TAGS}: no tag has a suggestion to total")
    every_row = [code for code in range(len(report.result.keys)) if door_keeps_every_row(report, code) is not None]
    if every_row:
        names = ", ".join(_tag_text(report.result.keys[code]) for code in every_row[:10])
        more = f" and {len(every_row) - 10:,} more" if len(every_row) > 10 else ""
        print(f"the swinging door keeps every row of {counted(len(every_row), 'tag')} ({names}{more}) because of "
              f"--max-time {report.limits.max_seconds:g}: max time is at most their sampling interval, and the "
              f"door keeps the reading held before each reading more than max time after the last kept row; a "
              f"larger --max-time, or inf, lets it compress")


def write_limits(path: Path, report: Report, suggestions: Sequence[tuple[list[SweepRow], SweepRow | None]],
                 force: bool, decimal: str = ".", separator: str = ",") -> None:
    """The suggested dead band of every tag that has one, as a limits file
    that compress --limits reads (TOML for a .toml name, CSV otherwise);
    the times are those the suggestion was measured with.  A band is in
    the tag's value units, or with a configured span the percentage swept,
    beside the span (the span or low and high columns) that it is of: the
    file then says what was configured, and compress works out the same
    band from it."""
    missing = [_tag_text(rows[0].tag) for rows, chosen in suggestions if chosen is None]
    chosen_rows = [chosen for _, chosen in suggestions if chosen is not None]
    # The empty text names no tag in a limits file.
    unnamed = sum(1 for chosen in chosen_rows if limits_file.tag_text(chosen.tag) == "")
    span = report.span or SpanOption()
    rows = [limits_file.LimitRow(limits_file.tag_text(chosen.tag),
                                 chosen.setting if report.span is not None else DeadBand(chosen.absolute, False),
                                 report.limits.min_time, report.limits.max_time, span=span.span, low=span.low,
                                 high=span.high)
            for chosen in chosen_rows if limits_file.tag_text(chosen.tag) != ""]
    with atomic_output(path, force) as temporary:
        limits_file.write_limits(temporary, rows, "toml" if limits_file.is_limits_toml(path) else "csv", decimal,
                                 separator)
    if missing:
        shown = ", ".join(missing[:10]) + (f" and {len(missing) - 10:,} more" if len(missing) > 10 else "")
        print(f"dead-band: warning: {path}: no dead band for {counted(len(missing), 'tag')} that no band of the sweep "
              f"brings to {_target(report):g}:1 ({shown}): compress gives them the command line's limits",
              file=sys.stderr)
    if unnamed:
        print(f"dead-band: warning: {path}: a limits file cannot name the empty tag: compress gives it the "
              "command line's limits", file=sys.stderr)


def report(report: Report, limits_path: Path | None = None, force: bool = False, decimal: str = ".",
           separator: str = ",") -> None:
    """The sweep's table; with `limits_path`, its suggestions as a limits file, written beside data read
    with `decimal` and `separator` as compress reads it (see `limits_file.read_limits_beside`)."""
    if not report.by_tag:
        _print_single(report)
        return
    suggestions = tag_suggestions(report)
    _print_by_tag(report, suggestions)
    if limits_path is not None:
        write_limits(limits_path, report, suggestions, force, decimal, separator)


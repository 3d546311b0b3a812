"""dead-band plot: a file's rows, the rows that compress keeps of them and the line those stand for, drawn.

The file is read as compress reads it (the same readers and options) and run
through the same streaming selection (or swinging door), so the kept rows
drawn are those that compress writes.  Only the rows of the tags drawn are
held.  A PNG is drawn with matplotlib, an HTML page with plotly, its
script inside the page: both come with the "plot" extra and are imported
only here, when the command runs.
"""
import argparse
import contextlib
import importlib
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from dead_band_tools.cli.defaults import DEFAULT_PLOT_TAGS

# The picture a suffix asks for, and the library that draws it.
PICTURE_KINDS = {".png": ("png", "matplotlib"), ".html": ("html", "plotly"), ".htm": ("html", "plotly")}
# The line a method bounds: the dead band's step-hold, the door's straight line between kept rows.
DEAD_BAND_METHOD = "dead-band"


@dataclass
class _Drawn:
    """The rows of one tag: timestamps as datetime64, values, file positions, and which rows are kept."""

    tag: Any
    times: list[Any] = field(default_factory=list)
    values: list[Any] = field(default_factory=list)
    positions: list[Any] = field(default_factory=list)
    kept: Any = None


def picture_kind(output: Path) -> tuple[str, str]:
    """("png" or "html", the library that draws it), from the output's name."""
    from dead_band_tools.cli.common import EXIT_USAGE, CliError

    found = PICTURE_KINDS.get(output.suffix.lower())
    if found is None:
        raise CliError(f"{output}: the picture is a PNG image or an HTML page: give it a .png or .html name",
                       EXIT_USAGE)
    return found


def _check_library(kind: str, library: str) -> None:
    from dead_band_tools.cli.common import DISTRIBUTION, CliError

    try:
        importlib.import_module(library)
    except ImportError:
        picture = "a PNG" if kind == "png" else "an HTML page"
        raise CliError(f"drawing {picture} needs {library}, which is not installed: pip install "
                       f"'{DISTRIBUTION}[plot]' (from a checkout: pip install '.[plot]')") from None


class _TagChoice:
    """Which rows to draw: those of the tags named (by their text), or of the first `count` tags met;
    `chosen` gives each chosen tag's place in the picture."""

    def __init__(self, named: Sequence[str] | None, count: int) -> None:
        self.named = list(dict.fromkeys(named)) if named else None
        self.count = count
        self.chosen: dict[str, int] = {}
        self.seen: set[str] = set()

    def rows(self, texts: Any) -> Any:
        """A mask of the rows of the chosen tags among `texts` (the tags of a chunk as text)."""
        import numpy as np
        import pandas as pd

        distinct = pd.unique(texts)
        self.seen.update(distinct.tolist())
        for text in distinct:
            if text in self.chosen:
                continue
            if self.named is not None and text in self.named:
                # Drawn in the order named.
                self.chosen[text] = self.named.index(text)
            elif self.named is None and len(self.chosen) < self.count:
                self.chosen[text] = len(self.chosen)
        return np.isin(texts, list(self.chosen))

    def missing(self) -> list[str]:
        return [] if self.named is None else [tag for tag in self.named if tag not in self.chosen]


def _as_datetimes(chunk: Any) -> Any:
    """The chunk's timestamps as datetime64 (UTC): epoch counts in the chunk's unit."""
    from dead_band_tools.cli.chunk import measured_times

    times = measured_times(chunk)
    return times if times.dtype.kind == "M" else times.astype(f"datetime64[{chunk.unit}]")


def _kept_stream(source: Any, method: str, dead_band: Any, deviation: Any, variant: Any, limits: Any, spans: Any,
                 per_tag: Any) -> Iterator[tuple[Any, Any, int]]:
    """Each chunk with the file positions of the rows kept so far that it settles, and its first position
    (then None with those that the end of the input settles)."""
    from dead_band_tools.cli.compress import make_selection
    from dead_band_tools.cli.tag_coding import coded_ahead

    selection, _ = make_selection(method, dead_band, deviation, variant, limits, spans, per_tag)
    start = 0
    with contextlib.closing(coded_ahead(source.chunks())) as chunks:
        for chunk, coded in chunks:
            yield chunk, selection.push(chunk, coded).kept, start
            start += chunk.rows
    yield None, selection.finish(), start


def _read(source: Any, choice: _TagChoice, kept_rows: Iterator[tuple[Any, Any, int]]) -> list[_Drawn]:
    """The rows of the chosen tags, and which of them are kept."""
    import numpy as np
    import pandas as pd

    from dead_band_tools.cli.limits_file import tag_text

    drawn: dict[str, _Drawn] = {}
    kept: list[Any] = []
    for chunk, found, start in kept_rows:
        if chunk is None:
            kept.append(found)
            continue
        if chunk.tags is None:
            texts = np.full(chunk.rows, "", dtype=object)
            keys: Any = texts
            chosen = np.ones(chunk.rows, dtype=bool)
        else:
            keys = chunk.tags.to_numpy(zero_copy_only=False)
            # Each distinct tag's text once: a chunk has many rows of few tags.
            codes, distinct = pd.factorize(keys, use_na_sentinel=False)
            texts = np.array([tag_text(key) for key in list(distinct)] + [""], dtype=object)[:-1][codes]
            chosen = choice.rows(texts)
        # Only the kept rows of the tags drawn are held; rows of earlier chunks that this one settles (the
        # swinging door's, one a series at most) are held whatever their tag.
        own = found[found >= start]
        kept += [found[found < start], own[chosen[own - start]]]
        rows = np.flatnonzero(chosen)
        if not len(rows):
            continue
        times = _as_datetimes(chunk)
        for text in dict.fromkeys(texts[rows].tolist()):
            mine = rows[texts[rows] == text]
            series = drawn.setdefault(text, _Drawn(None if chunk.tags is None else keys[mine[0]]))
            series.times.append(times[mine])
            series.values.append(chunk.values[mine])
            series.positions.append(start + mine)
    all_kept = np.concatenate(kept) if kept else np.empty(0, dtype=np.int64)
    ordered = sorted(drawn.items(), key=lambda item: choice.chosen.get(item[0], 0))
    for _, series in ordered:
        positions = np.concatenate(series.positions)
        series.kept = np.isin(positions, all_kept)
        series.times = [np.concatenate(series.times)]
        series.values = [np.concatenate(series.values)]
    return [series for _, series in ordered]


def run_plot(args: argparse.Namespace) -> int:
    from dead_band_tools.cli.arguments import Limits
    from dead_band_tools.cli.common import EXIT_OK, EXIT_USAGE, CliError, counted, shown_list
    from dead_band_tools.cli.compress import check_span_used, needs_spans, series_spans
    from dead_band_tools.cli.fields import timestamp_options
    from dead_band_tools.cli.inputs import Input
    from dead_band_tools.cli.limits_file import read_limits_beside
    from dead_band_tools.cli.method_options import check_limits_option, method_options, span_option
    from dead_band_tools.cli.progress import Progress
    from dead_band_tools.cli.sources import column_names, csv_options, open_source
    from dead_band_tools.cli.summary import ratio_text
    from dead_band_tools.cli.writing import atomic_output, check_output

    output = Path(args.output)
    kind, library = picture_kind(output)
    if args.tag and args.by is None:
        raise CliError("--tag names tags of the column that --by names: give --by TAG_COLUMN", EXIT_USAGE)
    method, dead_band, deviation, variant = method_options(args)
    check_limits_option(args)
    _check_library(kind, library)
    source_input = Input(args.input, args.format)
    inputs = [] if source_input.standard else [source_input.path]
    csv_options(args)
    per_tag = {} if args.limits is None else read_limits_beside(Path(args.limits), args.decimal, args.sep)
    check_output(output, inputs + ([Path(args.limits)] if args.limits else []), args.force)
    configured = span_option(args)
    check_span_used(configured, dead_band, deviation, per_tag)
    percent = needs_spans(dead_band, deviation, per_tag, configured)
    limits = Limits(args.min_time, args.max_time)
    choice = _TagChoice(args.tag, DEFAULT_PLOT_TAGS)
    progress = Progress(quiet=args.quiet or args.no_progress)
    with open_source(source_input, column_names(args), args.chunk_size, passes=2 if percent else 1,
                csv_options=csv_options(args),
                timestamps=timestamp_options(args)) as source:
        source.quiet = args.quiet
        source.check_columns()
        spans = series_spans(source, progress, percent, configured)
        drawn = _read(source, choice, _kept_stream(source, method, dead_band, deviation, variant, limits, spans,
                                                   per_tag))
    missing = choice.missing()
    if missing:
        raise CliError(f"{source.path}: no rows of the tag{'s' if len(missing) > 1 else ''} {shown_list(missing)} "
                       f"in column {args.by!r}")
    if not drawn:
        raise CliError(f"{source.path}: no rows to draw")
    setting = f"dead band {dead_band}" if deviation is None else f"deviation {deviation} ({variant})"
    if method not in (DEAD_BAND_METHOD, "swinging-door"):
        setting = f"dead band {dead_band}, then {setting}"
    title = f"{Path(source.path).name}: {method}, {setting}; {limits.describe()}"
    if configured is not None:
        title += f"; percentages of the configured span {configured}"
    with atomic_output(output, args.force) as temporary:
        if kind == "png":
            draw_png(temporary, drawn, title, method)
        else:
            draw_html(temporary, drawn, title, method)
    if not args.quiet:
        for series in drawn:
            rows, kept = len(series.kept), int(series.kept.sum())
            name = "" if series.tag is None else f"{series.tag}: "
            print(f"{name}{counted(kept, 'row')} of {rows:,} kept ({ratio_text(rows, kept)})")
        if args.by is not None and not args.tag:
            print(f"drawn: the first {counted(len(drawn), 'tag')} of {len(choice.seen):,} (name others with --tag)")
        print(f"picture: {output}")
    return EXIT_OK


def _line_of(series: _Drawn, method: str) -> tuple[Any, Any, str]:
    """The reconstruction from the kept rows up to the last reading: (times, values, plotly's line shape)."""
    import numpy as np

    times, values = series.times[0], series.values[0]
    kept = np.flatnonzero(series.kept)
    line_times = np.append(times[kept], times[-1]) if len(kept) else times[:0]
    line_values = np.append(values[kept], values[kept[-1]]) if len(kept) else values[:0]
    return line_times, line_values, "hv" if method == DEAD_BAND_METHOD else "linear"


def _series_title(series: _Drawn) -> str:
    rows, kept = len(series.kept), int(series.kept.sum())
    name = "the series" if series.tag is None else f"{series.tag}"
    return f"{name}: {kept:,} of {rows:,} rows kept ({rows / kept:.1f}:1)" if kept else f"{name}: no rows kept"


def _line_name(method: str) -> str:
    return "step-hold from the kept rows" if method == DEAD_BAND_METHOD else "straight lines between kept rows"


# Rows shown on each side of the largest error in the detail of a PNG.
DETAIL_ROWS = 120


def largest_error(series: _Drawn, method: str) -> tuple[int, float] | None:
    """(row, error) of the largest error of the method's line from the kept rows, in file order; None
    when nothing is compared."""
    import numpy as np

    from dead_band_tools.cli.demo import linear_errors
    from dead_band_tools.cli.tune import step_hold_errors

    kept = np.flatnonzero(series.kept).astype(np.int64)
    values = series.values[0].astype(np.float64, copy=False)
    if method == DEAD_BAND_METHOD:
        errors = step_hold_errors(values, kept)
    else:
        errors = linear_errors(series.times[0].astype("datetime64[ms]"), values, kept)
    if not len(errors) or np.isnan(errors).all():
        return None
    row = int(np.nanargmax(errors))
    return row, float(errors[row])


def _draw_rows(axes: Any, series: _Drawn, method: str, rows: slice, marker: float) -> None:
    import numpy as np

    times, values, kept = series.times[0][rows], series.values[0][rows], series.kept[rows]
    line_times, line_values, _ = _line_of(series, method)
    positions = np.flatnonzero(series.kept)
    inside = (positions >= (rows.start or 0)) & (positions < (rows.stop or len(series.kept)))
    # The line from the last kept row before the window on.
    first = max(int(np.argmax(inside)) - 1, 0) if inside.any() else max(int(np.searchsorted(
        positions, rows.start or 0)) - 1, 0)
    last = int(np.flatnonzero(inside)[-1]) + 2 if inside.any() else first + 2
    axes.plot(times, values, color="0.45", linewidth=0.6, label="raw rows")
    if method == DEAD_BAND_METHOD:
        axes.step(line_times[first:last], line_values[first:last], where="post", color="tab:red", linewidth=0.8,
                  label=_line_name(method))
    else:
        axes.plot(line_times[first:last], line_values[first:last], color="tab:green", linewidth=0.8,
                  label=_line_name(method))
    axes.plot(times[kept], values[kept], "o", color="tab:red", markersize=marker, markeredgewidth=0,
              label="kept rows")
    axes.set_xlim(times[0], times[-1])


def draw_png(path: Path, drawn: Sequence[_Drawn], title: str, method: str) -> None:
    """Per tag, the whole series and, beside it, the rows around its largest error."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    figure, panels = plt.subplots(len(drawn), 2, figsize=(13, 1.2 + 3.0 * len(drawn)), squeeze=False,
                                  gridspec_kw={"width_ratios": [2, 1]})
    figure.suptitle(title, fontsize=10)
    for (whole, detail), series in zip(panels, drawn):
        rows = len(series.kept)
        _draw_rows(whole, series, method, slice(0, rows), 1.5 if series.kept.sum() > 500 else 3.0)
        whole.set_title(_series_title(series), fontsize=9, loc="left")
        found = largest_error(series, method)
        center = found[0] if found is not None else rows // 2
        _draw_rows(detail, series, method, slice(max(center - DETAIL_ROWS, 0), min(center + DETAIL_ROWS, rows)),
                   3.5)
        detail.set_title("detail: around the largest error" + (f", {found[1]:.4g}" if found else ""), fontsize=9,
                         loc="left")
        for axes in (whole, detail):
            axes.grid(True, alpha=0.3)
            # The detail is narrow: fewer ticks, and from 3 up, so that some interval gives at most 7.
            locator = mdates.AutoDateLocator(  # type: ignore[no-untyped-call, unused-ignore]
                **({} if axes is whole else {"minticks": 3, "maxticks": 7}))
            axes.xaxis.set_major_locator(locator)
            axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call, unused-ignore]
        detail.legend(loc="best", fontsize=7)
    for axes in panels[-1]:
        axes.set_xlabel("time (UTC)")
    figure.tight_layout()
    figure.savefig(path, format="png", dpi=100)
    plt.close(figure)


def _plotly_points(times: Any, values: Any) -> tuple[Any, Any]:
    """Times as ISO text and values as float64, as numpy arrays: plotly takes them whole (lists it checks an
    item at a time) and writes the values into the page as a typed array."""
    import numpy as np

    return np.datetime_as_string(times), np.asarray(values, dtype=np.float64)


def draw_html(path: Path, drawn: Sequence[_Drawn], title: str, method: str) -> None:
    # plotly ships no type information.
    import plotly.graph_objects as go  # type: ignore[import-untyped, unused-ignore]
    from plotly.subplots import make_subplots  # type: ignore[import-untyped, unused-ignore]

    figure = make_subplots(rows=len(drawn), cols=1, subplot_titles=[_series_title(series) for series in drawn],
                           vertical_spacing=min(0.08, 0.3 / len(drawn)))
    for row, series in enumerate(drawn, start=1):
        times, values = series.times[0], series.values[0]
        line_times, line_values, shape = _line_of(series, method)
        first = row == 1
        raw_x, raw_y = _plotly_points(times, values)
        figure.add_trace(go.Scatter(x=raw_x, y=raw_y, mode="lines", name="raw rows", line={"color": "#777", "width": 1},
                                    legendgroup="raw", showlegend=first), row=row, col=1)
        line_x, line_y = _plotly_points(line_times, line_values)
        figure.add_trace(go.Scatter(x=line_x, y=line_y, mode="lines", name=_line_name(method),
                                    line={"color": "#d62728" if shape == "hv" else "#2ca02c", "width": 1,
                                          "shape": shape},
                                    legendgroup="line", showlegend=first), row=row, col=1)
        kept_x, kept_y = _plotly_points(times[series.kept], values[series.kept])
        figure.add_trace(go.Scatter(x=kept_x, y=kept_y, mode="markers", name="kept rows",
                                    marker={"color": "#d62728", "size": 4}, legendgroup="kept", showlegend=first),
                         row=row, col=1)
    figure.update_layout(title={"text": title, "font": {"size": 13}}, height=220 + 280 * len(drawn),
                         template="plotly_white")
    figure.write_html(path, include_plotlyjs=True, full_html=True)

"""dead-band compress: the input streamed through the selection, the kept rows written as they came."""
import argparse
import contextlib
import sys
import time
from collections.abc import Generator, Iterator, Mapping
from pathlib import Path

from dead_band_tools.cli.arguments import DeadBand, Deviation, Limits, SpanOption, parse_dead_band
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import (
    EXIT_OK,
    EXIT_USAGE,
    CliError,
    counted,
    shown_list,
    shown_value,
)
from dead_band_tools.cli.conversion import CsvToParquetWriter, ParquetToCsvWriter, converted_from
from dead_band_tools.cli.defaults import DEAD_BAND_METHOD, DEFAULT_DEAD_BAND, DOOR_METHOD
from dead_band_tools.cli.door import door_selection
from dead_band_tools.cli.fields import timestamp_options
from dead_band_tools.cli.inputs import STANDARD_STREAM, FileFormat, Input, told_format
from dead_band_tools.cli.limits_file import DOOR_COLUMNS, LimitRow, read_limits_beside
from dead_band_tools.cli.method_options import check_limits_option, method_options, refuse_unused_span, span_option
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.retained import ConfiguredSpans, Spans, StreamingSelection, ValueReadings, measure_spans
from dead_band_tools.cli.selection import DeadBandSelection, OrderedRows, Selection
from dead_band_tools.cli.sources import CsvSource, ParquetSource, Source, column_names, csv_options, open_source
from dead_band_tools.cli.summary import dead_band_text, deviation_text, print_summary, write_summary_json
from dead_band_tools.cli.tag_coding import Coded, coded_ahead
from dead_band_tools.cli.wide import LongWriter, WideReadings, WideWriter, wide_layout
from dead_band_tools.cli.writing import (
    CsvWriter,
    Output,
    atomic_outputs,
    check_output,
    is_standard_output,
    open_output,
    open_writer,
    same_file,
)
from dead_band_tools.parts import Variant

SUFFIXES = {FileFormat("csv"): ".csv", FileFormat("csv", "gzip"): ".csv.gz", FileFormat("csv", "zstd"): ".csv.zst",
            FileFormat("parquet"): ".parquet"}


def _default_output(source: Input) -> Path:
    """INPUT's name with .compressed before its format's suffixes (data.csv.gz: data.compressed.csv.gz)."""
    if source.standard:
        raise CliError("give -o OUTPUT (or -o - for standard output) when the input is standard input", EXIT_USAGE)
    path = source.path
    suffix = "".join(path.suffixes[-2:] if source.format.codec else path.suffixes[-1:])
    return path.with_name(f"{path.name[:len(path.name) - len(suffix)]}.compressed{suffix}")


def _input_files(source: Input, limits_file: str | None) -> list[Path]:
    """The files the run reads, which nothing it writes may replace."""
    files = [] if source.standard else [source.path]
    return files + ([Path(limits_file)] if limits_file is not None else [])


def _output_format(output: Path | None, source: Input, given_format: str | None) -> FileFormat:
    """The output's format: the one its name tells (a CSV input written as
    .parquet is converted, and so is a Parquet one written as .csv), else
    the one --format names; standard output takes the input's."""
    if output is None:
        return source.format
    told = told_format(output, None) or told_format(output, given_format)
    if told is None:
        names = list(dict.fromkeys(SUFFIXES.values()))
        raise CliError(f"{output}: the output's name tells no format: give it a {', '.join(names[:-1])} or "
                       f"{names[-1]} name, or --format",
                       EXIT_USAGE)
    return told


def _check_output(output: Path, force: bool, inputs: list[Path]) -> None:
    check_output(output, inputs, force)


def _open_output(target: Path | None, name: str, source: Source, output_format: FileFormat,
                 group_rows: int) -> Output:
    """An output of the source's kept rows in `output_format`: the source's own
    writer where the kinds agree, else a converting one."""
    if output_format.kind == source.kind:
        if output_format.codec == source.input.format.codec:
            return open_output(target, name, source, group_rows)
        assert isinstance(source, CsvSource)
        return open_writer(name, lambda: CsvWriter(target, source.csv_header, output_format.codec))
    if isinstance(source, CsvSource):
        if source.csv_options.decimal != ".":
            raise CliError(f"{name}: a CSV read with --decimal {source.csv_options.decimal} is written as CSV only: "
                           "give the output a .csv name", EXIT_USAGE)
        dialect = source.csv_options.dialect
        return open_writer(name, lambda: CsvToParquetWriter(target, name, source.csv_header, dialect,
                                                            source.names.timestamp, group_rows))
    assert isinstance(source, ParquetSource)
    return open_writer(name, lambda: ParquetToCsvWriter(target, source.parquet_file, output_format.codec))


def _check_summary_json(path: Path, output: Path | None, force: bool, inputs: list[Path]) -> None:
    """Refuses a --summary-json path that is the output (standard output
    for -o -) or an input, whatever --force says, or an existing file
    without --force."""
    if is_standard_output(path) if output is None else same_file(path, output):
        raise CliError(f"{path}: the summary would replace the output: choose another --summary-json path")
    check_output(path, inputs, force, option="--summary-json", role="the summary")


def percent_of_a_series(dead_band: DeadBand | None, deviation: Deviation | None,
                        per_tag: Mapping[str, LimitRow]) -> bool:
    """Whether a limit is a percentage of a series' span, rather than of a span that the limits file configures
    for the tag: the command line's apply to the tags that the file does not name, or names without a span."""
    return (dead_band is not None and dead_band.percent) or (deviation is not None and deviation.percent) \
        or any(limit is not None and limit.percent for row in per_tag.values() if row.configured_span() is None
               for limit in (row.dead_band, row.deviation))


def needs_spans(dead_band: DeadBand | None, deviation: Deviation | None, per_tag: Mapping[str, LimitRow],
                configured: SpanOption | None = None) -> bool:
    """Whether a limit is a percentage of the data's span, which needs the spans first: one more pass.

    A tag of the file with a configured span takes its percentages of that,
    and the others take theirs of the command line's configured span, if
    one is given."""
    return configured is None and percent_of_a_series(dead_band, deviation, per_tag)


def series_spans(source: ValueReadings, progress: Progress, percent: bool,
                 configured: SpanOption | None) -> Spans | None:
    """What the series' percentages are taken of: the configured span, or the spans of a first pass over the
    data where a percentage needs them (`needs_spans`); None where no percentage does."""
    if configured is not None:
        return ConfiguredSpans(configured.width)
    return measure_spans(source, progress) if percent else None


def check_span_used(configured: SpanOption | None, dead_band: DeadBand | None, deviation: Deviation | None,
                    per_tag: Mapping[str, LimitRow]) -> None:
    """Refuses a configured span that no percentage is taken of (see `refuse_unused_span`)."""
    if configured is not None and not percent_of_a_series(dead_band, deviation, per_tag):
        refuse_unused_span(configured, "no dead band or deviation that takes it is one (a tag of the limits file "
                                       "with a span of its own takes its percentages of that)")


def make_selection(method: str, dead_band: DeadBand | None, deviation: Deviation | None, variant: Variant | None,
                   limits: Limits, spans: Spans | None,
                   per_tag: Mapping[str, LimitRow]) -> tuple[Selection, set[str]]:
    """The selection of a method, and the tags of `per_tag` that it meets in the input (filled as it runs)."""
    if deviation is None:
        assert dead_band is not None
        dead_band_stage = StreamingSelection(dead_band, limits, spans, per_tag)
        return DeadBandSelection(dead_band_stage), dead_band_stage.tags_from_file
    assert variant is not None
    door = door_selection(method, deviation, variant, dead_band or DeadBand(0.0, False), limits, spans, per_tag)
    return door, door.tags_from_file


def run_compress(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    names = column_names(args)
    method, dead_band, deviation, variant = method_options(args)
    per_tag = _tag_limits(args)
    configured = span_option(args)
    check_span_used(configured, dead_band, deviation, per_tag)
    source_input = Input(args.input, args.format)
    to_standard_output = args.output == STANDARD_STREAM
    output = None if to_standard_output else (Path(args.output) if args.output else _default_output(source_input))
    summary_json = None if args.summary_json is None else Path(args.summary_json)
    inputs = _input_files(source_input, args.limits)
    output_format = _output_format(output, source_input, args.format)
    if output is not None:
        _check_output(output, args.force, inputs)
    if summary_json is not None:
        _check_summary_json(summary_json, output, args.force, inputs)
    percent = needs_spans(dead_band, deviation, per_tag, configured)
    with open_source(source_input, names, args.chunk_size, passes=2 if percent else 1,
                csv_options=csv_options(args),
                timestamps=timestamp_options(args)) as source:
        source.quiet = args.quiet
        wide = None
        if args.wide:
            assert isinstance(source, CsvSource | ParquetSource)
            wide = WideReadings(source, wide_layout(source, args, per_tag), args.decimal)
        else:
            source.check_columns()
        limits = Limits(args.min_time, args.max_time)
        progress = Progress(quiet=args.quiet or args.no_progress)
        spans = series_spans(source if wide is None else wide, progress, percent, configured)
        shown_name = "standard output" if output is None else str(output)
        with _targets(output, summary_json, args.force) as (target, summary_target):
            if wide is None:
                opened = _open_output(target, shown_name, source, output_format, args.chunk_size)
            else:
                opened = _open_wide_output(target, shown_name, source, wide, output_format, args)
            selection, from_file = make_selection(method, dead_band, deviation, variant, limits, spans, per_tag)
            rows_in, rows_out = _compress(source, opened, selection, progress,
                                          None if wide is None else wide.chunks())
            series = selection.series
            seconds = time.perf_counter() - started
            by_tag = names.tag is not None or wide is not None
            reading = source.timestamp_reading
            if summary_json is not None:
                assert summary_target is not None
                # Written before the output is renamed into place: both are, or neither.
                write_summary_json(summary_target, {
                    "input": source_input.label, "output": shown_name, "rows_in": rows_in, "rows_out": rows_out,
                    "ratio": rows_in / rows_out if rows_out else None, "seconds": seconds, "method": method,
                    "dead_band": None if dead_band is None else str(dead_band),
                    "deviation": None if deviation is None else str(deviation), "variant": variant,
                    "span": None if configured is None else configured.width,
                    "min_time": limits.min_seconds, "max_time": limits.max_seconds,
                    "tags": series if by_tag else None,
                    "limits_file": args.limits,
                    "tags_with_file_limits": len(from_file) if args.limits is not None else None,
                }, summary_json)
    extra = [("method", method)]
    if dead_band is not None:
        extra.append(("dead band", dead_band_text(dead_band, spans, by_tag, configured)))
        if method == DEAD_BAND_METHOD and dead_band == parse_dead_band(DEFAULT_DEAD_BAND) and not per_tag:
            extra.append(("note", f"the dead band is the default, {dead_band}, which keeps nearly every change: "
                                  f"dead-band tune {args.input} suggests one for --dead-band"))
    if deviation is not None:
        extra.append(("deviation", deviation_text(deviation, spans, by_tag, configured)))
        extra.append(("variant", f"{variant}"))
    extra.append(("limits", limits.describe()))
    if reading is not None:
        extra.append(("timestamps", reading))
    if deviation is not None and rows_out == rows_in > 2 and limits.max_seconds < float("inf"):
        extra.append(("every row", f"kept: where --max-time {limits.max_seconds:g} is at most the sampling "
                                   f"interval, the swinging door keeps every row (the reading held before each "
                                   f"reading more than max time after the last kept one); a larger --max-time, "
                                   f"or inf, lets it compress"))
    if by_tag:
        extra.append(("tags", f"{series:,}"))
    if wide is not None:
        shape = "wide rows where any tag keeps its reading" if args.wide_output else \
            "long rows Tag,Timestamp,Value" + (",Quality" if wide.has_quality else "")
        extra.append(("wide", f"{wide.rows:,} rows of {counted(len(wide.columns.tags), 'tag')}, "
                              f"{wide.readings:,} readings (the rows in and out count readings); written as "
                              f"{shape}"))
    if args.limits is not None:
        extra.append(("limits file", f"{args.limits}: {len(from_file):,} of the {counted(series, 'tag')}"))
    conversion = converted_from(source_input.format.kind, output_format)
    extra.append(("written", shown_name if conversion is None else f"{shown_name} ({conversion})"))
    if not args.quiet:
        # With the kept rows on standard output (-o -, or a path that names
        # it), the summary goes beside the errors.
        rows_on_standard_output = output is None or is_standard_output(output)
        print_summary(rows_in, rows_out, seconds, extra, stream=sys.stderr if rows_on_standard_output else None)
    if args.limits is not None:
        _warn_of_absent_tags(args.limits, [tag for tag in per_tag if tag not in from_file])
    return EXIT_OK


def _tag_limits(args: argparse.Namespace) -> dict[str, LimitRow]:
    if args.limits is None:
        return {}
    check_limits_option(args)
    csv_options(args)
    rows = read_limits_beside(Path(args.limits), args.decimal, args.sep)
    _check_file_limits(args.limits, args.method, rows)
    return rows


def _check_file_limits(limits_file: str, method: str, rows: dict[str, LimitRow]) -> None:
    """Refuses a limit of the file that the method does not use, as the command line refuses the option."""
    unused = (*DOOR_COLUMNS,) if method == DEAD_BAND_METHOD else ("dead_band",) if method == DOOR_METHOD else ()
    for row in rows.values():
        for name in unused:
            if getattr(row, name) is not None:
                raise CliError(f"{limits_file}: tag {shown_value(row.tag)} sets {name}, which --method {method} "
                               "does not use: leave the column out, or its field empty", EXIT_USAGE)


def _warn_of_absent_tags(limits_file: str, absent: list[str]) -> None:
    if absent:
        print(f"dead-band: warning: {counted(len(absent), 'tag')} of {limits_file} not in the input: "
              f"{shown_list(absent)}", file=sys.stderr)


@contextlib.contextmanager
def _targets(output: Path | None, summary_json: Path | None,
             force: bool) -> Iterator[tuple[Path | None, Path | None]]:
    """Where to write the output and the summary (None for standard output,
    or for no summary), both renamed into place only once both are written."""
    named = [path for path in (output, summary_json) if path is not None]
    with atomic_outputs(named, force) as targets:
        found = iter(targets)
        yield (None if output is None else next(found)), (None if summary_json is None else next(found))


def _open_wide_output(target: Path | None, name: str, source: Source, wide: WideReadings,
                      output_format: FileFormat, args: argparse.Namespace) -> Output:
    """An output of a wide table's kept readings: long rows, or with --wide-output the wide ones."""
    if output_format.kind != source.kind:
        raise CliError(f"{name}: --wide writes the input's format, {source.kind}: give the output a name of it",
                       EXIT_USAGE)
    kind = WideWriter if args.wide_output else LongWriter
    return open_writer(name, lambda: kind(target, source, wide.columns, args.chunk_size, output_format.codec))


def _compress(source: Source, output: Output, selection: Selection, progress: Progress,
              coded_chunks: Generator[tuple[Chunk, Coded], None, None] | None = None) -> tuple[int, int]:
    """The input's chunks through `selection`, its kept rows written in file order: (rows in, rows out).
    `coded_chunks`: the chunks with their tags coded already (a wide table's readings), in place of the source's."""
    rows_in = 0
    ordered = OrderedRows(output)
    try:
        with progress.stage("compressing", source.progress_total(), source.progress_unit) as bar, \
                contextlib.closing(coded_ahead(source.chunks()) if coded_chunks is None else coded_chunks) \
                as chunks:
            for chunk, coded in chunks:
                ordered.add(chunk, rows_in, selection.push(chunk, coded))
                rows_in += chunk.rows
                bar.update(source.progress_done, rows_in)
            ordered.finish(selection.finish())
    except BaseException:
        output.abort()
        raise
    output.close()
    return rows_in, ordered.written

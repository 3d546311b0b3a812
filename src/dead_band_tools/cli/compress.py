"""dead-band compress: the file streamed through one Compressor per series."""
import argparse
import time
from pathlib import Path

from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.common import EXIT_OK, EXIT_USAGE, CliError
from dead_band_tools.cli.progress import Progress
from dead_band_tools.cli.reading import ColumnNames, Source, file_kind
from dead_band_tools.cli.retained import StreamingSelection, dead_band_text, measure_spans, print_summary
from dead_band_tools.cli.writing import atomic_output, check_output, open_writer


def _default_output(path: Path) -> Path:
    return path.with_name(f"{path.stem}.compressed{path.suffix}")


def run_compress(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    names = ColumnNames(args.timestamp_column, args.value_column, args.quality_column, args.by)
    source = Source(Path(args.input), names, args.chunk_size)
    source.check_columns()
    output = Path(args.output) if args.output else _default_output(source.path)
    if file_kind(output) != source.kind:
        raise CliError(f"{output}: the output is written in the input's format ({source.kind}): "
                       f"give it a {source.path.suffix} name", EXIT_USAGE)
    check_output(output, [source.path], args.force)

    dead_band: DeadBand = args.dead_band
    limits = Limits(args.min_time, args.max_time)
    spans = measure_spans(source) if dead_band.percent else None
    selection = StreamingSelection(dead_band, limits, spans)
    total = source.progress_total()
    progress = Progress("compressing", total)
    rows_in = rows_out = 0
    with atomic_output(output, args.force) as temporary:
        writer = open_writer(temporary, source, args.chunk_size)
        try:
            for chunk in source.chunks():
                kept = selection.push(chunk)
                writer.write(chunk, kept)
                rows_in += chunk.rows
                rows_out += len(kept)
                progress.update(source.progress_done(), rows_in)
            progress.update(total, rows_in, final=True)
        finally:
            writer.close()
            progress.close()
    extra = [("dead band", dead_band_text(dead_band, spans, names.tag is not None)),
             ("limits", limits.describe())]
    if names.tag is not None:
        extra.append(("tags", f"{len(selection.compressors):,}"))
    extra.append(("written", str(output)))
    print_summary(rows_in, rows_out, time.perf_counter() - started, extra)
    return EXIT_OK

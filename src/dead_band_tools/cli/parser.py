"""The command line: the parser of dead-band's commands and options."""
import argparse
from importlib.metadata import version
from pathlib import Path
from typing import NoReturn

from dead_band_tools._columns import TIMESTAMP_UNITS
from dead_band_tools.cli.arguments import (
    DEFAULT_DEVIATIONS,
    DEFAULT_SWEEP,
    parse_chunk_size,
    parse_dead_band,
    parse_dead_band_list,
    parse_deviation,
    parse_deviation_list,
    parse_max_line_bytes,
    parse_max_time,
    parse_min_time,
    parse_separator,
    parse_target_ratio,
)
from dead_band_tools.cli.common import DEFAULT_CHUNK_SIZE, DISTRIBUTION, EXIT_USAGE
from dead_band_tools.cli.compress import DEFAULT_DEAD_BAND, METHODS, run_compress
from dead_band_tools.cli.csv_records import DEFAULT_MAX_LINE_BYTES
from dead_band_tools.cli.demo import DEMO_DEAD_BAND, DEMO_DEVIATION, DEMO_PICTURE, run_demo
from dead_band_tools.cli.fields import parse_timezone
from dead_band_tools.cli.tune import DEFAULT_TAG_TARGET, run_tune


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, with status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _add_limits(parser: argparse.ArgumentParser, *, dead_band_default: str | None, many: bool = False) -> None:
    if many:
        parser.add_argument("--dead-band", type=parse_dead_band_list, default=None, metavar="X[,X...]",
                            help="dead bands to sweep, numbers in the value's units or percentages of the span "
                                 f"(default: {','.join(DEFAULT_SWEEP)})".replace("%", "%%"))
    else:
        assert dead_band_default is not None
        parser.add_argument("--dead-band", type=parse_dead_band, default=parse_dead_band(dead_band_default),
                            metavar="X", help="a value change counts when it is more than X, in the value's units, "
                                              f"or X%% of the series' span (default: {dead_band_default})")
    parser.add_argument("--min-time", type=parse_min_time, default=0, metavar="T",
                        help="a row at most this far from the last kept row is never kept: seconds, or a duration "
                             "as pandas reads it, such as 15min, 1h or 00:15:00 (default: 0)")
    parser.add_argument("--max-time", type=parse_max_time, default=3600, metavar="T",
                        help="a row further than this from the last kept row is kept: seconds, or a duration "
                             "as pandas reads it, such as 15min, 1h or 00:15:00 (default: 3600; inf for none)")


def _add_method(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--method", choices=METHODS, default=METHODS[0],
                        help="dead-band (the default): keep a row whose value leaves the band around the last kept "
                             "one; swinging-door: keep the rows that a straight line between them brings within "
                             "--deviation of every dropped reading; dead-band+swinging-door: the dead band first, "
                             "then the swinging door on its survivors")
    parser.add_argument("--deviation", type=parse_deviation, default=None, metavar="X",
                        help="the swinging door's deviation, in the value's units or X%% of the series' span")
    parser.add_argument("--variant", choices=("strict", "classic"), default=None,
                        help="the swinging door's test: strict (the default; the line stays within the deviation) "
                             "or classic (the door test of historians; within twice the deviation)")


def _add_columns(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--by", metavar="TAG_COLUMN", default=None,
                        help="compress each tag of this column as its own series")
    parser.add_argument("--timestamp-column", default="Timestamp", metavar="NAME", help="(default: Timestamp)")
    parser.add_argument("--value-column", default="Value", metavar="NAME", help="(default: Value)")
    quality = parser.add_mutually_exclusive_group()
    quality.add_argument("--quality-column", default="Quality", metavar="NAME", help="(default: Quality)")
    quality.add_argument("--no-quality", action="store_true",
                         help="the file has no quality column: every row has one constant quality")
    parser.add_argument("--timestamp-unit", choices=TIMESTAMP_UNITS, default=None,
                        help="what one count of numeric timestamps is, for epoch numbers (integers, or with a "
                             "fraction once a unit is given): s, ms, us or ns (default: ms)")
    parser.add_argument("--timezone", type=parse_timezone, default=None, metavar="ZONE",
                        help="naive timestamps are local times of ZONE, such as Europe/Berlin: converted to UTC, "
                             "a time that a change to daylight saving time skips refused, the repeated hour read "
                             "in file order (default: naive timestamps are UTC)")
    parser.add_argument("--chunk-size", type=parse_chunk_size, default=DEFAULT_CHUNK_SIZE, metavar="N",
                        help=f"rows read at a time (default: {DEFAULT_CHUNK_SIZE:,})")


def _add_input(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("input", metavar="INPUT",
                        help="a .csv, .csv.gz, .csv.zst or .parquet file, a FIFO, or - for standard input")
    parser.add_argument("--format", choices=("csv", "parquet"), default=None,
                        help="the input's format, when its name does not tell it (needed for -)")
    parser.add_argument("--sep", type=parse_separator, default=",", metavar="C",
                        help="the CSV field separator: one character, or tab (default: ,)")
    parser.add_argument("--max-line-bytes", type=parse_max_line_bytes, default=DEFAULT_MAX_LINE_BYTES, metavar="N",
                        help="refuse a CSV line longer than this, as memory follows the longest line "
                             f"(default: {DEFAULT_MAX_LINE_BYTES:,})")
    parser.add_argument("--quiet", action="store_true", help="no progress bar and no summary")


def _version() -> str:
    try:
        return version(DISTRIBUTION)
    except Exception:  # not installed as a distribution
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="dead-band", description="Dead-band compression of CSV and Parquet time series exports.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compress = commands.add_parser("compress", help="compress a CSV or Parquet file",
                                   description="Compress a CSV or Parquet file in chunks, in constant memory, "
                                               "and write the kept rows in the same format.")
    _add_input(compress)
    compress.add_argument("-o", "--output", metavar="OUTPUT", default=None,
                          help="where to write the kept rows, - for standard output (default: INPUT's name with "
                               ".compressed); an existing FIFO or character device (/dev/null) is written into, "
                               "without --force; through a symlink to a file, that file is replaced and the "
                               "symlink kept")
    compress.add_argument("--force", action="store_true",
                          help="replace OUTPUT and the --summary-json PATH if they exist (a file, or a block device)")
    compress.add_argument("--summary-json", metavar="PATH", default=None,
                          help="also write the summary of the run to PATH as JSON (never the input or OUTPUT; "
                               "renamed into place with OUTPUT, or neither is written)")
    _add_limits(compress, dead_band_default=DEFAULT_DEAD_BAND)
    _add_method(compress)
    compress.add_argument("--limits", metavar="FILE", default=None,
                          help="limits of each tag, over the options above (needs --by): a CSV with the header "
                               "tag,dead_band,min_time,max_time (every column but tag optional, an empty field "
                               "takes the option's value) or a .toml file with one table per tag, such as "
                               "[\"TIC-101\"] with dead_band = \"0.5%%\" and max_time = \"15min\". Tags match by "
                               "their text: a tag column of numbers (integers in Parquet) by its decimal text, "
                               "as in 101")
    _add_columns(compress)
    # None: not given (the method decides whether a dead band applies).
    compress.set_defaults(run=run_compress, dead_band=None)

    tune = commands.add_parser("tune", help="sweep dead bands and show what each keeps and costs",
                               description="Sweep dead bands (or swinging-door deviations) over a file and show, "
                                           "for each, the share of rows kept and the errors of a step-hold and a "
                                           "linear reconstruction from them, measured on the readings that are "
                                           "not NaN.  One streaming pass: memory follows --chunk-size, the tags "
                                           "and the longest run of dropped rows of a series.")
    _add_input(tune)
    tune.add_argument("--target-ratio", type=parse_target_ratio, default=None, metavar="R",
                      help="rows in per row kept that you want: suggests the smallest dead band that reaches it")
    tune.add_argument("--csv", action="store_true", help="print the table as CSV, numbers in full precision")
    tune.add_argument("--method", choices=("dead-band", "swinging-door"), default="dead-band",
                      help="the compression to sweep (default: dead-band)")
    tune.add_argument("--deviation", type=parse_deviation_list, default=None, metavar="X[,X...]",
                      help="with --method swinging-door, the deviations to sweep: numbers in the value's units or "
                           f"percentages of the span (default: {','.join(DEFAULT_DEVIATIONS)})".replace("%", "%%"))
    tune.add_argument("--per-tag", action="store_true",
                      help="with --by, one row per tag and setting rather than the suggested one per tag")
    tune.add_argument("--write-limits", type=Path, default=None, metavar="FILE",
                      help="with --by, write each tag's suggested dead band as a limits file for compress --limits "
                           "(CSV: tag,dead_band,min_time,max_time, or TOML for a .toml FILE); a tag is suggested the "
                           f"smallest band that reaches --target-ratio, or {DEFAULT_TAG_TARGET:g}:1 without it")
    tune.add_argument("--force", action="store_true", help="replace the --write-limits FILE if it exists")
    _add_limits(tune, dead_band_default=None, many=True)
    _add_columns(tune)
    tune.set_defaults(run=run_tune)

    demo = commands.add_parser("demo", help="compress the bundled sample series and draw a picture",
                               description="Compress the bundled machine-temperature series and draw a PNG "
                                           "(with matplotlib: pip install 'dead-band-compression[plot]').")
    demo.add_argument("-o", "--output", metavar="PNG", default=DEMO_PICTURE,
                      help=f"where to write the picture (default: {DEMO_PICTURE})")
    demo.add_argument("--force", action="store_true",
                      help="replace the picture if it exists (the default picture is always replaced)")
    _add_limits(demo, dead_band_default=DEMO_DEAD_BAND)
    demo.add_argument("--deviation", type=parse_deviation, default=parse_deviation(DEMO_DEVIATION), metavar="X",
                      help="the swinging door's deviation, in the value's units or X%% of the span (default: "
                           f"{DEMO_DEVIATION}, the dead band's bound on the door's line)")
    demo.set_defaults(run=run_demo)
    return parser

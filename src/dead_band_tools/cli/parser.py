"""The command line: the parser of dead-band's commands and options.

The parser loads no numpy, pandas, pyarrow or matplotlib: a command's module
loads when the command runs (`_runner`), so that `--help` and a bad command
line answer within the interpreter's own start.  Each command is added by a
function of its own (`COMMANDS`); a new command is one more such function.
"""
import argparse
import importlib
from collections.abc import Callable, Mapping, Sequence
from typing import Any, NoReturn

from dead_band_tools.choices import TIMESTAMP_UNITS, VARIANTS
from dead_band_tools.cli.arguments import (
    parse_chunk_size,
    parse_dead_band,
    parse_dead_band_list,
    parse_deviation,
    parse_deviation_list,
    parse_max_line_bytes,
    parse_max_time,
    parse_min_time,
    parse_separator,
    parse_span,
    parse_span_bound,
    parse_target_ratio,
    parse_timezone,
)
from dead_band_tools.cli.defaults import (
    DEFAULT_CHUNK_SIZE,
    DEFAULT_DEAD_BAND,
    DEFAULT_DEVIATIONS,
    DEFAULT_MAX_LINE_BYTES,
    DEFAULT_PLOT_TAGS,
    DEFAULT_SWEEP,
    DEFAULT_TAG_TARGET,
    DEMO_DEAD_BAND,
    DEMO_DEVIATION,
    DEMO_PICTURE,
    DISTRIBUTION,
    METHODS,
)
from dead_band_tools.cli.exits import EXIT_USAGE
from dead_band_tools.cli.method_options import check_compress, check_tune

Run = Callable[[argparse.Namespace], int]
Commands = Any  # argparse's _SubParsersAction, which it does not name publicly

# Where a parse keeps the options given so far, by destination: removed before the arguments are returned.
_GIVEN = "_options_given"
# How alike a misspelt option or choice must be to a real one to be suggested (difflib's ratio).
_SUGGESTION_CUTOFF = 0.6


def _suggestion(word: str, known: Sequence[str]) -> str:
    """ "; did you mean X?" for the closest of `known` to `word`, or nothing."""
    import difflib

    found = difflib.get_close_matches(word, list(known), n=1, cutoff=_SUGGESTION_CUTOFF)
    return f"; did you mean {found[0]}?" if found else ""


class _GivenOnce(argparse.Action):
    """Stores an option's value, refusing the option given a second time: a later value silently taking the
    place of an earlier one hides a mistake (the option's aliases count as the option)."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        given: dict[str, str] = vars(namespace).setdefault(_GIVEN, {})
        if option_string is not None and self.dest in given:
            first = given[self.dest]
            both = option_string if first == option_string else f"{first} and {option_string}"
            parser.error(f"{both} given twice: give {self.option_strings[-1]} once")
        if option_string is not None:
            given[self.dest] = option_string
        setattr(namespace, self.dest, values)


class _Version(argparse.Action):
    """--version: the installed distribution's, read only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str | None = None) -> None:
        super().__init__(option_strings, dest, nargs=0, default=default, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        parser.exit(0, f"{parser.prog} {_version()}\n")


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, with status 2, suggesting the closest option or choice to a
    misspelt one; an option that takes a value is given once."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.register("action", None, _GivenOnce)
        self.register("action", "store", _GivenOnce)
        # The parser of each command, for the errors of its options.
        self.commands: Mapping[str, argparse.ArgumentParser] = {}

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")

    def parse_args(self, args: Sequence[str] | None = None,  # type: ignore[override]
                   namespace: argparse.Namespace | None = None) -> argparse.Namespace:
        parsed, extra = self.parse_known_args(args, namespace)
        vars(parsed).pop(_GIVEN, None)
        if extra:
            owner = self.commands.get(getattr(parsed, "command", None) or "", self)
            owner.error(_unrecognized(owner, extra))
        # The command's own checks of how its options go together, before its module loads.
        check: Callable[[argparse.Namespace], None] | None = getattr(parsed, "check", None)
        if check is not None:
            check(parsed)
        return parsed

    def _check_value(self, action: argparse.Action, value: Any) -> None:
        # The same check as argparse's, with a suggestion on every supported Python.
        if action.choices is not None and value not in action.choices:
            choices = [str(choice) for choice in action.choices]
            raise argparse.ArgumentError(action, f"invalid choice: {value!r} (choose from "
                                                 f"{', '.join(map(repr, choices))}){_suggestion(str(value), choices)}")


def _unrecognized(parser: argparse.ArgumentParser, extra: list[str]) -> str:
    """What argparse says of arguments it does not know, and the option meant by the first misspelt one."""
    message = f"unrecognized arguments: {' '.join(extra)}"
    options = [word for word in extra if word.startswith("--")]
    if not options:
        return message
    known = [name for action in parser._actions for name in action.option_strings if name.startswith("--")]
    return message + _suggestion(options[0].split("=", 1)[0], known)


def _runner(module: str, name: str) -> Run:
    """The function `name` of `module`, loaded when the command runs."""

    def run(args: argparse.Namespace) -> int:
        function: Run = getattr(importlib.import_module(module), name)
        return function(args)

    return run


def _add_limits(parser: argparse._ActionsContainer, *, dead_band_default: str | None, many: bool = False) -> None:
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


def _add_span(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--span", type=parse_span, default=None, metavar="S",
                        help="a percentage dead band or deviation (such as 1%%) is of this span, in the value's "
                             "units, rather than of each series' own (its largest less its smallest value): the "
                             "span a historian configures for a tag; no first pass over the input then")
    parser.add_argument("--low", type=parse_span_bound, default=None, metavar="LOW",
                        help="with --high, the configured range of the values: percentages are of HIGH - LOW "
                             "(in place of --span)")
    parser.add_argument("--high", type=parse_span_bound, default=None, metavar="HIGH",
                        help="with --low, the top of the configured range")


def _add_method(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--method", choices=METHODS, default=METHODS[0],
                        help="dead-band (the default): keep a row whose value leaves the band around the last kept "
                             "one; swinging-door: keep the rows that a straight line between them brings within "
                             "--deviation of every dropped reading; dead-band+swinging-door: the dead band first, "
                             "then the swinging door on its survivors")
    parser.add_argument("--deviation", type=parse_deviation, default=None, metavar="X",
                        help="the swinging door's deviation, in the value's units or X%% of the series' span")
    _add_variant(parser)


def _add_variant(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--variant", choices=VARIANTS, default=None,
                        help="the swinging door's test: strict (the default; the line stays within the deviation), "
                             "classic (the door test of historians; within twice the deviation) or reach (within "
                             "the deviation like strict, each line reaching as far as it can: fewer rows)")


def _add_columns(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--by", metavar="TAG_COLUMN", default=None,
                        help="compress each tag of this column as its own series")
    parser.add_argument("--timestamp-column", default="Timestamp", metavar="NAME", help="(default: Timestamp)")
    # None: not given (Value, Quality), which --wide tells apart from the names given.
    parser.add_argument("--value-column", default=None, metavar="NAME", help="(default: Value)")
    quality = parser.add_mutually_exclusive_group()
    quality.add_argument("--quality-column", default=None, metavar="NAME", help="(default: Quality)")
    quality.add_argument("--no-quality", action="store_true",
                         help="the file has no quality column: every row has one constant quality")
    parser.add_argument("--timestamp-unit", choices=(*TIMESTAMP_UNITS, "excel"), default=None,
                        help="what one count of numeric timestamps is, for epoch numbers (integers, or with a "
                             "fraction once a unit is given): s, ms, us or ns; excel for spreadsheet serial dates, "
                             "days since 1899-12-30 such as 46376.5 (default: ms)")
    order = parser.add_mutually_exclusive_group()
    order.add_argument("--timestamp-format", default=None, metavar="FORMAT",
                       help="the strftime format of text timestamps, such as '%%d/%%m/%%Y %%H:%%M:%%S' "
                            "(default: ISO 8601, or the format the first timestamp shows)")
    order.add_argument("--dayfirst", action="store_true",
                       help="text dates such as 05/12/2026 give the day first (default: the first date tells the "
                            "order; one that both orders read is refused)")
    parser.add_argument("--timezone", type=parse_timezone, default=None, metavar="ZONE",
                        help="naive timestamps are local times of ZONE, such as Europe/Berlin: converted to UTC, "
                             "a time that a change to daylight saving time skips refused, the repeated hour read "
                             "in file order (default: naive timestamps are UTC)")


def _add_wide(parser: argparse._ActionsContainer, *, output: bool = True) -> None:
    parser.add_argument("--wide", action="store_true",
                        help="a wide export, Timestamp,TIC-101,FIC-102,...: every column but the timestamp and the "
                             "--keep-column ones is a tag, compressed as its own series (--limits by column name); "
                             "an empty cell is no reading of that tag at that row")
    parser.add_argument("--keep-column", action="append", default=[], metavar="NAME",
                        help="with --wide, a column that is no tag (repeatable): carried along in --wide-output, "
                             "left out of the long output")
    parser.add_argument("--quality-suffix", default=None, metavar="TEXT",
                        help="with --wide, the column of a tag's name and TEXT after it is that tag's quality "
                             "(default: ' Quality', as in 'TIC-101 Quality'); a tag without one has a constant "
                             "quality, its Quality field empty in the long output; --no-quality reads none")
    if not output:
        return
    parser.add_argument("--wide-output", action="store_true",
                        help="with --wide, write the input's wide shape: a line where any tag keeps that row, the "
                             "cells (and quality cells) of the tags that do not keep it left empty; an empty cell "
                             "is a reading not kept, or none (default: the long form Tag,Timestamp,Value[,Quality])")


def _add_input(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("input", metavar="INPUT",
                        help="a .csv, .csv.gz, .csv.zst or .parquet file, a FIFO, or - for standard input")
    parser.add_argument("--format", choices=("csv", "parquet"), default=None,
                        help="the input's format, when its name does not tell it (needed for -)")
    parser.add_argument("--sep", type=parse_separator, default=",", metavar="C",
                        help="the CSV field separator: one character, or tab (default: ,)")
    parser.add_argument("--decimal", choices=(".", ","), default=".",
                        help="the decimal mark of a CSV's values, such as 1,5 with --decimal , (default: .); with a "
                             "comma, a --limits CSV is read (and tune --write-limits written) the same way, its "
                             "fields separated by --sep")
    parser.add_argument("--max-line-bytes", type=parse_max_line_bytes, default=DEFAULT_MAX_LINE_BYTES, metavar="N",
                        help="refuse a CSV line longer than this, as memory follows the longest line "
                             f"(default: {DEFAULT_MAX_LINE_BYTES:,})")
    parser.add_argument("--chunk-size", type=parse_chunk_size, default=DEFAULT_CHUNK_SIZE, metavar="N",
                        help=f"rows read at a time (default: {DEFAULT_CHUNK_SIZE:,})")


def _add_messages(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary and no warnings")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (it is drawn only when standard error is a terminal); the summary "
                             "stays")


def _version() -> str:
    from importlib.metadata import version

    try:
        return version(DISTRIBUTION)
    except Exception:  # not installed as a distribution
        return "unknown"


_COMPRESS_DESCRIPTION = """\
Compress a CSV or Parquet file in chunks, in constant memory, and write the
kept rows in the same format."""

_COMPRESS_EXAMPLES = """\
examples:
  dead-band compress plant.csv --dead-band 0.5% --max-time 15min
      keep a row when the value moves by more than 0.5% of its span, and at
      least one row every 15 minutes; writes plant.compressed.csv
  dead-band compress export.parquet --by Tag --limits limits.csv -o thin.parquet
      compress each tag on its own, with the tags' own limits of limits.csv
  dead-band compress plant.csv --method swinging-door --deviation 0.2 -q -o -
      swinging-door trending, the kept lines on standard output, no summary"""


def add_compress(commands: Commands) -> None:
    compress = commands.add_parser("compress", help="compress a CSV or Parquet file",
                                   description=_COMPRESS_DESCRIPTION, epilog=_COMPRESS_EXAMPLES,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_input(compress.add_argument_group("input"))
    columns = compress.add_argument_group("columns")
    _add_columns(columns)
    _add_wide(columns)
    limits = compress.add_argument_group("limits")
    _add_limits(limits, dead_band_default=DEFAULT_DEAD_BAND)
    _add_span(limits)
    limits.add_argument("--limits", metavar="FILE", default=None,
                        help="limits of each tag, over the options of this group and the method's (needs --by): a "
                             "CSV with the header tag,dead_band,min_time,max_time (and deviation, variant for the "
                             "swinging door's methods, span or low, high for a configured span that the tag's "
                             "percentages are taken of; every column but tag optional, an empty field takes the "
                             "option's value) or a .toml file with one table per tag, such as [\"TIC-101\"] with "
                             "dead_band = \"0.5%%\" and max_time = \"15min\". Tags match by their text: a tag column "
                             "of numbers (integers in Parquet) by its decimal text, as in 101")
    _add_method(compress.add_argument_group("method"))
    output = compress.add_argument_group("output")
    output.add_argument("-o", "--output", metavar="OUTPUT", default=None,
                        help="where to write the kept rows, - for standard output (default: INPUT's name with "
                             ".compressed); a .parquet name for a CSV input, or a .csv one for a Parquet input, "
                             "converts the rows to that format; an existing FIFO or character device (/dev/null) "
                             "is written into, without --force; through a symlink to a file, that file is replaced "
                             "and the symlink kept")
    output.add_argument("--force", action="store_true",
                        help="replace OUTPUT and the --summary-json PATH if they exist (a file, or a block device)")
    output.add_argument("--summary-json", metavar="PATH", default=None,
                        help="also write the summary of the run to PATH as JSON (never the input or OUTPUT; "
                             "renamed into place with OUTPUT, or neither is written)")
    _add_messages(output)
    # None: not given (the method decides whether a dead band applies).
    compress.set_defaults(run=_runner("dead_band_tools.cli.compress", "run_compress"), check=check_compress,
                          dead_band=None)


def add_tune(commands: Commands) -> None:
    tune = commands.add_parser("tune", help="sweep dead bands and show what each keeps and costs",
                               description="Sweep dead bands (or swinging-door deviations) over a file and show, "
                                           "for each, the share of rows kept and the errors of a step-hold and a "
                                           "linear reconstruction from them, measured on the readings that are "
                                           "not NaN.  One streaming pass: memory follows --chunk-size, the tags "
                                           "and the longest run of dropped rows of a series.")
    _add_input(tune)
    _add_messages(tune)
    tune.add_argument("--target-ratio", type=parse_target_ratio, default=None, metavar="R",
                      help="rows in per row kept that you want: suggests the smallest dead band that reaches it")
    tune.add_argument("--csv", action="store_true", help="print the table as CSV, numbers in full precision")
    tune.add_argument("--method", choices=("dead-band", "swinging-door"), default="dead-band",
                      help="the compression to sweep (default: dead-band)")
    tune.add_argument("--deviation", type=parse_deviation_list, default=None, metavar="X[,X...]",
                      help="with --method swinging-door, the deviations to sweep: numbers in the value's units or "
                           f"percentages of the span (default: {','.join(DEFAULT_DEVIATIONS)})".replace("%", "%%"))
    _add_variant(tune)
    tune.add_argument("--per-tag", action="store_true",
                      help="with --by, one row per tag and setting rather than the suggested one per tag")
    tune.add_argument("--sort", choices=("ratio", "hold-max", "hold-mean", "linear-max", "linear-mean"),
                      default=None,
                      help="with --by, order the tags by a column of the table rather than as the file has them: "
                           "ratio puts the least compressed first, the errors the largest first (a tag's suggested "
                           "row decides; with --per-tag, without one, its first)")
    tune.add_argument("--write-limits", type=_path, default=None, metavar="FILE",
                      help="with --by, write each tag's suggested dead band as a limits file for compress --limits "
                           "(CSV: tag,dead_band,min_time,max_time, or TOML for a .toml FILE); a tag is suggested the "
                           f"smallest band that reaches --target-ratio, or {DEFAULT_TAG_TARGET:g}:1 without it")
    tune.add_argument("--force", action="store_true", help="replace the --write-limits FILE if it exists")
    _add_limits(tune, dead_band_default=None, many=True)
    _add_span(tune)
    _add_columns(tune)
    _add_wide(tune, output=False)
    tune.set_defaults(run=_runner("dead_band_tools.cli.tune", "run_tune"), check=check_tune)


def add_demo(commands: Commands) -> None:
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
    demo.set_defaults(run=_runner("dead_band_tools.cli.demo", "run_demo"))


def add_plot(commands: Commands) -> None:
    """`dead-band plot`: its module, and matplotlib or plotly, are loaded only when it runs."""
    plot = commands.add_parser("plot", help="draw a file's rows beside the rows that compress keeps",
                               description="Draw the rows of a file, the rows that compress keeps with the same "
                                           "options and the line they stand for (step-hold for the dead band, "
                                           "straight lines for the swinging door): a PNG with matplotlib or a "
                                           "self-contained HTML page with plotly (pip install "
                                           "'dead-band-compression[plot]').")
    _add_input(plot)
    _add_messages(plot)
    plot.add_argument("-o", "--output", metavar="PICTURE", required=True,
                      help="the picture: a .png image or an .html page (its script inside it)")
    plot.add_argument("--tag", action="append", default=None, metavar="TAG",
                      help="with --by, a tag to draw, by its text; give it again for more (default: the first "
                           f"{DEFAULT_PLOT_TAGS} tags of the file)")
    plot.add_argument("--force", action="store_true", help="replace the picture if it exists")
    _add_limits(plot, dead_band_default=DEFAULT_DEAD_BAND)
    _add_span(plot)
    _add_method(plot)
    plot.add_argument("--limits", metavar="FILE", default=None,
                      help="limits of each tag, as for compress --limits (needs --by)")
    _add_columns(plot)
    plot.set_defaults(run=_runner("dead_band_tools.cli.plot", "run_plot"), dead_band=None)


def _path(text: str) -> Any:
    from pathlib import Path

    return Path(text)


# The commands, in the order --help lists them.
COMMANDS: tuple[Callable[[Commands], None], ...] = (add_compress, add_tune, add_demo, add_plot)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="dead-band", description="Dead-band compression of CSV and Parquet time series exports.")
    parser.add_argument("--version", action=_Version, help="show the program's version and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in COMMANDS:
        add(commands)
    parser.commands = commands.choices
    return parser

"""The methods and the limits of compress and tune as the command line gives them: a bad mix is found as the
command line is parsed, before numpy, pandas and pyarrow load."""
from __future__ import annotations

import argparse
import math
from typing import TYPE_CHECKING

from dead_band_tools.cli.arguments import DeadBand, Deviation, SpanOption, parse_dead_band
from dead_band_tools.cli.defaults import (
    DEAD_BAND_METHOD,
    DEFAULT_DEAD_BAND,
    DEFAULT_DEVIATIONS,
    DEFAULT_SWEEP,
    TWO_STAGES,
)
from dead_band_tools.cli.exits import EXIT_USAGE, CliError

if TYPE_CHECKING:
    from dead_band_tools.parts import Variant


def method_options(args: argparse.Namespace) -> tuple[str, DeadBand | None, Deviation | None, Variant | None]:
    """(method, dead band, deviation, variant): each None where the method has none; a bad mix is a usage
    error, found by the parser too (`check_compress`)."""
    method: str = args.method
    deviation: Deviation | None = args.deviation
    if method == DEAD_BAND_METHOD:
        for given, option in ((deviation, "--deviation"), (args.variant, "--variant")):
            if given is not None:
                raise CliError(f"{option} applies to --method swinging-door or {TWO_STAGES}, not to the default "
                               f"--method {DEAD_BAND_METHOD}", EXIT_USAGE)
    elif deviation is None:
        raise CliError(f"--method {method} needs --deviation X (value units, or a percentage of the span such as "
                       "0.5%)", EXIT_USAGE)
    if method == "swinging-door" and args.dead_band is not None:
        raise CliError(f"--dead-band applies to --method {DEAD_BAND_METHOD} or {TWO_STAGES}, not to --method "
                       "swinging-door", EXIT_USAGE)
    dead_band = None if method == "swinging-door" else (args.dead_band or parse_dead_band(DEFAULT_DEAD_BAND))
    variant: Variant | None = None
    if method != DEAD_BAND_METHOD:
        variant = args.variant or "strict"
    return method, dead_band, deviation, variant


def span_option(args: argparse.Namespace) -> SpanOption | None:
    """The configured span of --span, or of --low and --high; None where none is given.  Each number is
    checked as argparse reads it; how they go together is checked here."""
    span, low, high = args.span, args.low, args.high
    if span is not None and (low is not None or high is not None):
        raise CliError("give --span or --low and --high, not both: they configure the same span", EXIT_USAGE)
    if span is not None:
        return SpanOption(span=span)
    if low is None and high is None:
        return None
    if low is None or high is None:
        given, missing = ("--low", "--high") if high is None else ("--high", "--low")
        raise CliError(f"{given} needs {missing}: the configured span is the range --low .. --high", EXIT_USAGE)
    if not low < high:
        raise CliError(f"--low must be less than --high (got --low {low!r}, --high {high!r})", EXIT_USAGE)
    option = SpanOption(low=low, high=high)
    if not math.isfinite(option.width):
        raise CliError(f"--high - --low overflows (--low {low!r}, --high {high!r})", EXIT_USAGE)
    return option


def refuse_unused_span(span: SpanOption, what: str) -> None:
    """Refuses a configured span that no percentage is taken of: it would change nothing, and a band meant as a
    percentage but given as a number (0.5 for 0.5%) is the likely mistake behind it."""
    raise CliError(f"{span.options()} is the span that percentages are taken of, but {what}: give a percentage "
                   "such as 0.5%, or leave the span out", EXIT_USAGE)


def _percentages_given(bands: list[DeadBand | None]) -> bool:
    return any(band is not None and band.percent for band in bands)


def check_limits_option(args: argparse.Namespace) -> None:
    if args.limits is not None and args.by is None and not getattr(args, "wide", False):
        raise CliError("--limits gives limits by tag: name the tag column with --by", EXIT_USAGE)


def check_compress(args: argparse.Namespace) -> None:
    """Refuses a bad mix of compress's options (a CliError with the usage status); a configured span that no
    percentage of the command line takes is refused here where no limits file may take it."""
    _, dead_band, deviation, _ = method_options(args)
    check_limits_option(args)
    check_wide_options(args)
    span = span_option(args)
    if span is not None and args.limits is None and not _percentages_given([dead_band, deviation]):
        refuse_unused_span(span, "neither the dead band nor the deviation is one")


def check_wide_options(args: argparse.Namespace) -> None:
    """Refuses the options of one series' columns with --wide, and the wide ones without it."""
    if not args.wide:
        named = [option for option, given in (("--keep-column", args.keep_column),
                                              ("--quality-suffix", args.quality_suffix is not None),
                                              ("--wide-output", getattr(args, "wide_output", False)))
                 if given]
        if named:
            raise CliError(f"{named[0]} is for a wide export: give --wide", EXIT_USAGE)
        return
    for option, given in (("--value-column", args.value_column), ("--by", args.by),
                          ("--quality-column", args.quality_column)):
        if given is not None:
            raise CliError(f"--wide reads every column but the timestamp and --keep-column as a tag, each with "
                           f"its quality column by --quality-suffix: {option} does not go with it", EXIT_USAGE)
    if args.no_quality and args.quality_suffix is not None:
        raise CliError("--no-quality reads no quality column: --quality-suffix does not go with it", EXIT_USAGE)


def tune_settings(args: argparse.Namespace) -> list[DeadBand]:
    """The dead bands (or deviations) that tune sweeps."""
    if args.method == "swinging-door":
        if args.dead_band is not None:
            raise CliError("--method swinging-door sweeps --deviation, not --dead-band", EXIT_USAGE)
        deviations: list[DeadBand] = args.deviation or [parse_dead_band(text) for text in DEFAULT_DEVIATIONS]
        return deviations
    if args.deviation is not None:
        raise CliError("--deviation is for --method swinging-door", EXIT_USAGE)
    if args.variant is not None:
        raise CliError("--variant is for --method swinging-door", EXIT_USAGE)
    bands: list[DeadBand] = args.dead_band or [parse_dead_band(text) for text in DEFAULT_SWEEP]
    return bands


def check_tune_options(args: argparse.Namespace) -> None:
    # A wide table's columns are its tags.
    untagged = args.by is None and not getattr(args, "wide", False)
    if args.per_tag and untagged:
        raise CliError("--per-tag shows one row per tag and setting: it needs --by", EXIT_USAGE)
    if args.sort is not None and untagged:
        raise CliError("--sort orders the tags of the table: it needs --by", EXIT_USAGE)
    if args.write_limits is not None and (untagged or args.method != "dead-band"):
        raise CliError("--write-limits writes the dead band suggested for each tag: it needs --by and the "
                       "dead-band method", EXIT_USAGE)


def check_tune(args: argparse.Namespace) -> None:
    """Refuses a bad mix of tune's options (a CliError with the usage status)."""
    settings = tune_settings(args)
    check_tune_options(args)
    check_wide_options(args)
    span = span_option(args)
    if span is not None and not _percentages_given(list(settings)):
        refuse_unused_span(span, f"no {'deviation' if args.method == 'swinging-door' else 'dead band'} of the sweep "
                                 "is one")

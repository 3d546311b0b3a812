"""Limits and sizes given on the command line, parsed for argparse.

The parser runs before numpy, pandas and pyarrow load, so that `--help` and
a bad command line answer at once: a value loads them only where they read
it (a duration text, a time zone), and the limits' methods load them when
the run uses them.
"""
import argparse
import math
from dataclasses import dataclass

from dead_band_tools.choices import SMALLEST_DEVIATION
from dead_band_tools.cli.defaults import DEFAULT_DEVIATIONS as DEFAULT_DEVIATIONS
from dead_band_tools.cli.defaults import DEFAULT_SWEEP as DEFAULT_SWEEP
from dead_band_tools.cli.exits import CliError
from dead_band_tools.cli.shown import INTEGER_TEXT, short_number, shown_value


@dataclass(frozen=True)
class DeadBand:
    """A dead band as given: `amount` in value units, or percent of the span."""

    amount: float
    percent: bool

    def resolve(self, span: float) -> float:
        return self.amount / 100.0 * span if self.percent else self.amount

    def __str__(self) -> str:
        number = short_number(self.amount)
        return f"{number}%" if self.percent else number


def _amount(text: str, what: str) -> tuple[float, bool]:
    """The number of `text` and whether it is a percentage of the span."""
    raw = text.strip()
    percent = raw.endswith("%")
    number = raw[:-1].strip() if percent else raw
    try:
        return float(number), percent
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)} is not a {what}: give a number or a percentage of the span such as 0.5%") from None


def parse_dead_band(text: str) -> DeadBand:
    amount, percent = _amount(text, "dead band")
    if not math.isfinite(amount) or amount < 0:
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a dead band must be a finite number, 0 or more")
    return DeadBand(amount, percent)


def parse_dead_band_list(text: str) -> list[DeadBand]:
    parts = [part for part in text.split(",") if part.strip()]
    if not parts:
        raise argparse.ArgumentTypeError("give at least one dead band, such as 0.1,0.5,1 or 0.1%,1%")
    return [parse_dead_band(part) for part in parts]


class Deviation(DeadBand):
    """A swinging door's deviation as given: `amount` (more than 0) in value units, or percent of the span; of
    the same form as a dead band."""

    def resolve(self, span: float, owner: object = None) -> float:
        """In value units; a percentage of a span of 0 is taken of 1, as the API does (any deviation then keeps
        the same rows)."""
        if not self.percent:
            return self.amount
        from dead_band_tools.parts import PercentBand, resolved_deviation

        try:
            return resolved_deviation(PercentBand(self.amount, str(self)), span, owner)
        except ValueError as error:
            raise CliError(str(error)) from None


def parse_deviation(text: str) -> Deviation:
    amount, percent = _amount(text, "deviation")
    if not (math.isfinite(amount) and amount > 0):
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a deviation must be a finite number more than 0")
    if not percent and amount < SMALLEST_DEVIATION:
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a deviation below 2**-900 (about "
                                         f"{SMALLEST_DEVIATION:.3g}) is refused, where the door's slopes can "
                                         f"underflow; scale the values (and the deviation) by a power of 2 first")
    return Deviation(amount, percent)


def parse_deviation_list(text: str) -> list[Deviation]:
    parts = [part for part in text.split(",") if part.strip()]
    if not parts:
        raise argparse.ArgumentTypeError("give at least one deviation, such as 0.1,0.5,1 or 0.1%,1%")
    return [parse_deviation(part) for part in parts]


def number_of_text(text: str) -> int | float:
    """The number of `text` exactly as given: an integer text as an int, which a float must hold exactly, any
    other as a float; ValueError for a text that is no number or an inexact integer."""
    raw = text.strip()
    try:
        number: int | float = int(raw)
    except ValueError:
        try:
            return float(raw)
        except ValueError:
            raise ValueError(f"{shown_value(text)} is not a number") from None
    if float(number) != number:
        raise ValueError(f"{shown_value(text)} has no exact float value")
    return number


def _finite_number_of(text: str) -> int | float:
    try:
        number = number_of_text(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if not math.isfinite(number):
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: must be a finite number")
    return number


def parse_span(text: str) -> int | float:
    number = _finite_number_of(text)
    if not number > 0:
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a span must be more than 0")
    return number


def parse_span_bound(text: str) -> int | float:
    """--low or --high: a finite number of value units."""
    return _finite_number_of(text)


@dataclass(frozen=True)
class SpanOption:
    """The span that percentages are taken of in place of each series' own, as given: `span` (--span), or the
    range `low` .. `high` (--low and --high), as a historian configures a tag."""

    span: int | float | None = None
    low: int | float | None = None
    high: int | float | None = None

    @property
    def width(self) -> float:
        """The span in value units, worked out as the package's `span=`, `low=` and `high=` are."""
        if self.span is not None:
            return float(self.span)
        assert self.low is not None and self.high is not None
        return float(self.high) - float(self.low)

    def options(self) -> str:
        """The options that give this span."""
        if self.span is not None:
            return f"--span {short_number(self.span)}"
        assert self.low is not None and self.high is not None
        return f"--low {short_number(self.low)} --high {short_number(self.high)}"

    def __str__(self) -> str:
        if self.span is not None:
            return short_number(self.width)
        assert self.low is not None and self.high is not None
        return f"{short_number(self.width)} ({short_number(self.low)} to {short_number(self.high)})"


def _time_limit(text: str, *, allow_infinite: bool) -> int | float | str:
    """A plain number of seconds as that number, a duration as its text: the
    Python API reads both (see `dead_band_tools._durations`), so both agree."""
    raw = text.strip()
    if INTEGER_TEXT.fullmatch(raw):
        number: int | float = int(raw)
    else:
        try:
            number = float(raw)
        except ValueError:
            return _duration(text)
        if math.isnan(number) or (math.isinf(number) and not allow_infinite):
            raise argparse.ArgumentTypeError(f"{shown_value(text)} is not a usable number of seconds")
    if number < 0:
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a time limit must be 0 seconds or more")
    return number


def _not_a_duration(text: str) -> argparse.ArgumentTypeError:
    return argparse.ArgumentTypeError(
        f"{shown_value(text)} is neither a number of seconds nor a duration such as 15min, 1h or 00:15:00")


def _duration(text: str) -> str:
    raw = text.strip()
    # Every duration pandas reads counts something: a text without a digit is
    # refused here, without loading pandas (NaT, which it reads, is refused too).
    if not any(character.isdigit() for character in raw):
        raise _not_a_duration(text)

    import pandas as pd

    from dead_band_tools.parts import time_limit_milliseconds

    try:
        duration = pd.Timedelta(raw)
    except ValueError:
        duration = None
    if not isinstance(duration, pd.Timedelta):
        raise _not_a_duration(text)
    if duration < pd.Timedelta(0):
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: a time limit must be 0 seconds or more")
    # The very reading the compression makes of it.
    time_limit_milliseconds(raw, "the time limit")
    return raw


def parse_min_time(text: str) -> int | float | str:
    return _time_limit(text, allow_infinite=False)


def parse_max_time(text: str) -> int | float | str:
    return _time_limit(text, allow_infinite=True)


def limit_seconds(limit: int | float | str) -> int | float:
    """A time limit in seconds: the number as given, a duration's exact length."""
    if isinstance(limit, str):
        import pandas as pd

        return pd.Timedelta(limit).value / 1e9
    return limit


# Far beyond any memory, and within every count the readers take.
MAX_CHUNK_SIZE = 1_000_000_000
MAX_LINE_BYTES_LIMIT = 2**40


def parse_chunk_size(text: str) -> int:
    if not INTEGER_TEXT.fullmatch(text) or not 1 <= int(text) <= MAX_CHUNK_SIZE:
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)}: the chunk size must be a whole number of rows, from 1 to "
            f"{MAX_CHUNK_SIZE:,}")
    return int(text)


def parse_max_line_bytes(text: str) -> int:
    if not INTEGER_TEXT.fullmatch(text) or not 1 <= int(text) <= MAX_LINE_BYTES_LIMIT:
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)}: the line limit must be a whole number of bytes, from 1 to "
            f"{MAX_LINE_BYTES_LIMIT:,}")
    return int(text)


# What --sep takes besides a single character.
SEPARATOR_NAMES = {"tab": "\t", "\\t": "\t", "semicolon": ";", "comma": ",", "pipe": "|"}


def parse_separator(text: str) -> str:
    separator = SEPARATOR_NAMES.get(text, text)
    if len(separator) != 1 or separator in "\r\n\"" or not separator.isascii():
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)}: the separator is one ASCII character other than a quote or a "
            "line break (or tab)")
    return separator


def parse_timezone(text: str) -> str:
    """A zone name, checked as the conversion will read it (which loads pandas)."""
    from dead_band_tools.cli.fields import parse_timezone as checked_zone

    return checked_zone(text)


def parse_target_ratio(text: str) -> float:
    try:
        ratio = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{shown_value(text)} is not a ratio: give rows in per row kept, such as 10") from None
    if not (math.isfinite(ratio) and ratio >= 1):
        raise argparse.ArgumentTypeError(f"{shown_value(text)}: the target ratio is rows in per row kept, 1 or more")
    return ratio


@dataclass(frozen=True)
class Limits:
    """The time limits as given: numbers of seconds, or duration texts."""

    min_time: int | float | str
    max_time: int | float | str

    @property
    def min_seconds(self) -> int | float:
        return limit_seconds(self.min_time)

    @property
    def max_seconds(self) -> int | float:
        return limit_seconds(self.max_time)

    def describe(self) -> str:
        return f"min time {_shown_limit(self.min_time)}, max time {_shown_limit(self.max_time)}"


def _shown_limit(limit: int | float | str) -> str:
    seconds = f"{limit_seconds(limit):g} s"
    return f"{limit} ({seconds})" if isinstance(limit, str) else seconds

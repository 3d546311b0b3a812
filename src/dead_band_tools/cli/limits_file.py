"""Per-tag limits kept in a file, read for `compress --limits` and written by `tune`.

A CSV file has the header ``tag,dead_band,min_time,max_time`` (every column
but ``tag`` may be left out, in any order; ``deviation`` and ``variant``
may be added for the swinging door's methods, and ``span`` or ``low`` and
``high`` for the tag's configured span) and one line per tag; an empty
field takes the command line's value.  A ``.toml`` file has one table per
tag, its keys some of ``dead_band``, ``min_time``, ``max_time``,
``deviation``, ``variant``, ``span``, ``low`` and ``high``::

    ["TIC-101"]
    dead_band = "0.5%"
    max_time = "15min"

A dead band is a number in the tag's value units or a percentage of its
span ("0.5%"); a time limit is seconds or a duration text such as "15min",
"1h" or "00:15:00", read as `dead_band_tools` reads them, and "inf" for
no max time.  A deviation is a number more than 0 in the value units or a
percentage of the span, as ``--deviation`` takes it; a variant is one of
the swinging door's tests, as ``--variant`` takes it.  A configured span
(``span``, finite and more than 0, or the range ``low`` .. ``high``, finite
with low < high, not both kinds) is what the tag's percentages are taken
of, as historians configure tags, in place of the span of its data; a tag
with one needs no first pass over the input for its percentages.  Whatever
cannot be read exactly is refused, naming the line (CSV) or the table
(TOML).

A CSV limits file beside data with a decimal comma (``--decimal ,``) is
written as that data is: its fields separated by the data's separator
(``;``), its numbers (dead band, deviation, span, low, high and time limits
in seconds) with a decimal comma, ``0,5`` and ``2,5%``.  A point in one of
them, or more than one comma, is refused, naming the line: it could be a
thousands separator as well as a decimal mark.
"""
import argparse
import csv
import io
import math
import re
import tomllib
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from dead_band_tools.choices import VARIANTS
from dead_band_tools.cli.arguments import DeadBand, Deviation, number_of_text, parse_dead_band, parse_deviation
from dead_band_tools.cli.common import CliError, shown_list, shown_value
from dead_band_tools.parts import configured_span, exact_number, seconds_text, time_limit_milliseconds

TAG_COLUMN = "tag"
LIMIT_COLUMNS = ("dead_band", "min_time", "max_time")
# The swinging door's own: written only where a row sets them.
DOOR_COLUMNS = ("deviation", "variant")
# A configured span, or its range: written only where a row sets them.
SPAN_COLUMNS = ("span", "low", "high")
COLUMNS = (*LIMIT_COLUMNS, *DOOR_COLUMNS, *SPAN_COLUMNS)
TIME_LIMITS = ("min_time", "max_time")

# A time limit of the file: seconds, or a duration text as it was given.
TimeLimit = int | float | str


@dataclass(frozen=True)
class LimitRow:
    """One tag's limits; None takes the command line's value."""

    tag: str
    dead_band: DeadBand | None = None
    min_time: TimeLimit | None = None
    max_time: TimeLimit | None = None
    deviation: Deviation | None = None
    variant: str | None = None
    span: int | float | None = None
    low: int | float | None = None
    high: int | float | None = None

    def configured_span(self) -> float | None:
        """The span that this tag's percentages are taken of: `span`, or `high` - `low`; None for the data's."""
        return configured_span(self.span, self.low, self.high, self.tag)

    def given(self) -> dict[str, DeadBand | TimeLimit]:
        """The limits that this row sets, by column name."""
        found = {name: getattr(self, name) for name in COLUMNS}
        return {name: value for name, value in found.items() if value is not None}


def tag_text(tag: object) -> str:
    """The text by which a tag of the input matches a tag of the file:
    text as it is, an integer in decimal (101), bytes as UTF-8, anything
    else as Python's str() writes it."""
    if isinstance(tag, str):
        return tag
    if isinstance(tag, bytes):
        return tag.decode("utf-8", errors="backslashreplace")
    return str(tag)


def is_limits_toml(path: Path) -> bool:
    return path.suffix.lower() == ".toml"


# ---------------------------------------------------------------------------
# checking one limit (a ValueError says what is wrong with it)


def _dead_band(value: object) -> DeadBand:
    if isinstance(value, str):
        try:
            return parse_dead_band(value)
        except argparse.ArgumentTypeError as exc:
            raise ValueError(f"dead_band {exc}") from None
    if isinstance(value, DeadBand):
        return _dead_band(_band_text(value))
    try:
        number = _number(value, "dead_band")
    except (ValueError, TypeError):
        raise ValueError(f"dead_band must be a number or a percentage such as '0.5%', not {_type_name(value)}") \
            from None
    if not math.isfinite(number) or number < 0:
        raise ValueError(f"dead_band = {number!r}: a dead band must be a finite number, 0 or more")
    return DeadBand(float(number), False)


def _deviation(value: object) -> Deviation:
    if isinstance(value, str):
        try:
            return parse_deviation(value)
        except argparse.ArgumentTypeError as exc:
            raise ValueError(f"deviation {exc}") from None
    if isinstance(value, DeadBand):
        return _deviation(_band_text(value))
    try:
        number = _number(value, "deviation")
    except (ValueError, TypeError):
        raise ValueError(f"deviation must be a number or a percentage such as '0.5%', not {_type_name(value)}") \
            from None
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"deviation = {number!r}: a deviation must be a finite number more than 0")
    return Deviation(float(number), False)


def _variant(value: object) -> str:
    text = value.strip() if isinstance(value, str) else value
    if text not in VARIANTS:
        shown = shown_value(value) if isinstance(value, str) else _type_name(value)
        raise ValueError(f"variant {shown}: the variant is one of {', '.join(VARIANTS)}")
    assert isinstance(text, str)
    return text


def _span_number(name: str, value: object) -> int | float:
    """A finite number of value units (a number text in CSV), exact as given."""
    given: int | float
    if isinstance(value, str):
        try:
            given = number_of_text(value)
        except ValueError as exc:
            raise ValueError(f"{name} {exc}") from None
    else:
        try:
            given = _number(value, name)
        except (ValueError, TypeError):
            raise ValueError(f"{name} must be a number, not {_type_name(value)}") from None
    if not math.isfinite(given):
        raise ValueError(f"{name} = {given!r}: must be a finite number")
    return given


def _time_limit(name: str, value: object) -> TimeLimit:
    given: TimeLimit
    if isinstance(value, str):
        # A plain number is seconds, kept as a number; any other text is a duration, kept as given.
        seconds = seconds_text(value)
        given = value.strip() if seconds is None else seconds
    else:
        try:
            given = _number(value, name)
        except (ValueError, TypeError):
            raise ValueError(f"{name} must be a number of seconds or a duration text such as '15min', not "
                             f"{_type_name(value)}") from None
    try:
        milliseconds = time_limit_milliseconds(given, name)
    except (ValueError, TypeError) as exc:
        raise ValueError(str(exc)) from None
    if name == "min_time" and math.isinf(milliseconds):
        raise ValueError(f"min_time = {shown_value(value) if isinstance(value, str) else repr(value)}: only max_time "
                         "can be infinite")
    return given


def _number(value: object, name: str) -> int | float:
    """An exact int or float of the same value (numpy scalars too); TypeError for anything else, true and false
    included."""
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be a number")
    return exact_number(value, name)


def _type_name(value: object) -> str:
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "an array"
    return type(value).__name__


def _checked(name: str, value: object) -> DeadBand | TimeLimit:
    if name == "dead_band":
        return _dead_band(value)
    if name == "deviation":
        return _deviation(value)
    if name == "variant":
        return _variant(value)
    if name in SPAN_COLUMNS:
        return _span_number(name, value)
    return _time_limit(name, value)


def _row(tag: str, limits: Mapping[str, object]) -> LimitRow:
    checked: dict[str, Any] = {name: _checked(name, value) for name, value in limits.items()}
    row = LimitRow(tag, **checked)
    row.configured_span()
    return row


# ---------------------------------------------------------------------------
# reading


def read_limits(path: Path, decimal: str = ".", separator: str = ",") -> dict[str, LimitRow]:
    """The limits of every tag of the file, by tag, in the file's order; a
    CSV file's fields separated by `separator`, its numbers with the
    decimal mark `decimal` (see the module's text)."""
    data = path.read_bytes()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = data[:exc.start].count(b"\n") + 1
        raise CliError(f"{path}: line {line}: not UTF-8 text") from None
    if is_limits_toml(path):
        return _read_toml(path, text)
    return _read_csv(path, text.removeprefix("\ufeff"), decimal, separator)


def read_limits_beside(path: Path, decimal: str, separator: str) -> dict[str, LimitRow]:
    """The limits of a file given beside data read with `decimal` and `separator`: beside data with a
    decimal comma the file is written as the data is (;-separated, 0,5), else as a plain CSV."""
    return read_limits(path, decimal, separator if decimal == "," else ",")


# The columns whose fields are numbers (or a percentage, or seconds), read
# with the data's decimal mark.
_NUMBER_COLUMNS = ("dead_band", "deviation", *SPAN_COLUMNS, *TIME_LIMITS)
_POINT_NUMBER = re.compile(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?%?\s*")


def _with_decimal_point(name: str, text: str) -> str:
    """A number field written with a decimal comma as the point reads it; a
    field that is no number (a duration such as "15min", "inf") as it is."""
    if "." in text and _POINT_NUMBER.fullmatch(text.replace(",", "")):
        raise ValueError(f"{name} {shown_value(text)} holds a point, which --decimal , does not read: write the "
                         "decimal mark as a comma, with no thousands separator")
    if text.count(",") > 1:
        raise ValueError(f"{name} {shown_value(text)} holds more than one comma: write one decimal comma, with no "
                         "thousands separator")
    pointed = text.replace(",", ".")
    if "," in text and not _POINT_NUMBER.fullmatch(pointed):
        raise ValueError(f"{name} {shown_value(text)} is not a number with a decimal comma")
    return pointed


def _read_csv(path: Path, text: str, decimal: str = ".", separator: str = ",") -> dict[str, LimitRow]:
    reader = csv.reader(io.StringIO(text, newline=""), strict=True, delimiter=separator)
    records = _csv_records(path, reader)
    try:
        line, header = next(records)
    except StopIteration:
        raise CliError(f"{path}: empty: give a header such as {','.join((TAG_COLUMN, *LIMIT_COLUMNS))}") from None
    columns = _csv_columns(path, header)
    rows: dict[str, LimitRow] = {}
    lines: dict[str, int] = {}
    for line, fields in records:
        if len(fields) != len(columns):
            raise CliError(f"{path}: line {line}: {len(fields)} fields where the header has {len(columns)}")
        given = dict(zip(columns, fields))
        tag = given.pop(TAG_COLUMN)
        where = f"{path}: line {line}"
        _check_tag(where, tag)
        if tag in rows:
            raise CliError(f"{where}: tag {shown_value(tag)} is listed twice (first at line {lines[tag]})")
        try:
            set_fields = {name: value for name, value in given.items() if value.strip()}
            if decimal == ",":
                set_fields = {name: _with_decimal_point(name, value) if name in _NUMBER_COLUMNS else value
                              for name, value in set_fields.items()}
            rows[tag] = _row(tag, set_fields)
        except ValueError as exc:
            raise CliError(f"{where}: {exc}") from None
        lines[tag] = line
    return rows


def _csv_records(path: Path, reader: Any) -> Iterator[tuple[int, list[str]]]:
    """Each record with the line it starts on; blank lines are skipped."""
    start = 1
    while True:
        try:
            fields = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            raise CliError(f"{path}: line {start}: {exc}") from None
        if fields:
            yield start, fields
        start = reader.line_num + 1


def _csv_columns(path: Path, header: list[str]) -> list[str]:
    known = (TAG_COLUMN, *COLUMNS)
    unknown = [name for name in header if name not in known]
    if unknown:
        raise CliError(f"{path}: line 1: unknown column{'s' if len(unknown) > 1 else ''} {shown_list(unknown)}; "
                       f"the columns are {', '.join(known)}")
    twice = sorted({name for name in header if header.count(name) > 1})
    if twice:
        raise CliError(f"{path}: line 1: column {shown_list(twice)} given twice")
    if TAG_COLUMN not in header:
        raise CliError(f"{path}: line 1: no {TAG_COLUMN!r} column")
    return header


def _check_tag(where: str, tag: object) -> None:
    if not isinstance(tag, str):
        raise CliError(f"{where}: the tag must be text, not {_type_name(tag)}")
    if not tag:
        raise CliError(f"{where}: the tag is empty")


def _read_toml(path: Path, text: str) -> dict[str, LimitRow]:
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise CliError(f"{path}: {exc}") from None
    rows: dict[str, LimitRow] = {}
    for tag, table in document.items():
        where = f"{path}: table [{toml_string(tag)}]"
        _check_tag(where, tag)
        if not isinstance(table, dict):
            raise CliError(f"{path}: {toml_string(tag)} is {_type_name(table)}, not a table of limits: write "
                           f"[{toml_string(tag)}] and the limits below it")
        unknown = [name for name in table if name not in COLUMNS]
        if unknown:
            raise CliError(f"{where}: unknown key{'s' if len(unknown) > 1 else ''} {shown_list(unknown)}; the keys "
                           f"are {', '.join(COLUMNS)}")
        try:
            rows[tag] = _row(tag, table)
        except ValueError as exc:
            raise CliError(f"{where}: {exc}") from None
    return rows


# ---------------------------------------------------------------------------
# writing


def write_limits(path: Path, rows: Iterable[LimitRow], kind: str | None = None, decimal: str = ".",
                 separator: str = ",") -> None:
    """Write `rows` as a limits file that `read_limits` reads back as they are:
    TOML when `kind` is "toml" or (without `kind`) the name ends in .toml,
    CSV otherwise, beside data with a decimal comma written as that data is
    (see `read_limits_beside`).  ValueError for a row that could not be read
    back (a tag given twice or empty, a bad limit), TypeError for a tag that
    is not text."""
    checked = _checked_rows(rows)
    toml = kind == "toml" if kind is not None else is_limits_toml(path)
    text = _toml_text(checked) if toml else _csv_text(checked, decimal, separator if decimal == "," else ",")
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write(text)


def _checked_rows(rows: Iterable[LimitRow]) -> list[LimitRow]:
    checked: list[LimitRow] = []
    seen: set[str] = set()
    for row in rows:
        if not isinstance(row.tag, str):
            raise TypeError(f"tag {row.tag!r}: a tag of a limits file must be text, not {type(row.tag).__name__} "
                            "(tag_text gives the text it matches by)")
        if not row.tag:
            raise ValueError("a tag of a limits file must not be empty")
        if row.tag in seen:
            raise ValueError(f"tag {row.tag!r} is given twice")
        seen.add(row.tag)
        try:
            checked.append(_row(row.tag, row.given()))
        except ValueError as exc:
            raise ValueError(f"tag {row.tag!r}: {exc}") from None
    return checked


def _band_text(band: DeadBand) -> str:
    # repr: the shortest text that reads back as the same float.
    amount = float(band.amount)
    return f"{amount!r}%" if band.percent else repr(amount)


def _number_text(value: int | float) -> str:
    return repr(value) if isinstance(value, float) else str(value)


def _csv_text(rows: list[LimitRow], decimal: str = ".", separator: str = ",") -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n", delimiter=separator)
    # The minimal quoting quotes the characters of the line ending only, so a
    # lone carriage return would end the record for a reader.
    quoting_all = csv.writer(out, lineterminator="\n", quoting=csv.QUOTE_ALL, delimiter=separator)
    optional = (*DOOR_COLUMNS, *SPAN_COLUMNS)
    columns = [*LIMIT_COLUMNS, *(name for name in optional if any(getattr(row, name) is not None for row in rows))]
    writer.writerow([TAG_COLUMN, *columns])
    for row in rows:
        fields = [row.tag, *(_field_text(getattr(row, name), decimal) for name in columns)]
        (quoting_all if any("\r" in field for field in fields) else writer).writerow(fields)
    return out.getvalue()


def _field_text(value: DeadBand | TimeLimit | None, decimal: str = ".") -> str:
    if value is None or isinstance(value, str):
        # A duration, a variant: text as it is.
        return value or ""
    text = _band_text(value) if isinstance(value, DeadBand) else _number_text(value)
    return text.replace(".", decimal)


def _toml_text(rows: list[LimitRow]) -> str:
    tables = []
    for row in rows:
        lines = [f"[{toml_string(row.tag)}]"]
        lines += [f"{name} = {_toml_value(value)}" for name, value in row.given().items()]
        tables.append("\n".join(lines) + "\n")
    return "\n".join(tables)


def _toml_value(value: DeadBand | TimeLimit) -> str:
    if isinstance(value, DeadBand):
        return toml_string(_band_text(value)) if value.percent else repr(value.amount)
    return toml_string(value) if isinstance(value, str) else _number_text(value)


# The escapes of a TOML basic string; other control characters go as \uXXXX.
_TOML_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def toml_string(text: str) -> str:
    """`text` as a TOML basic string (also a quoted key)."""
    out = []
    for character in text:
        if character in _TOML_ESCAPES:
            out.append(_TOML_ESCAPES[character])
        elif ord(character) < 0x20 or ord(character) == 0x7F:
            out.append(f"\\u{ord(character):04X}")
        else:
            out.append(character)
    return '"' + "".join(out) + '"'

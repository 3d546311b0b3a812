"""How numbers and values given by the user are shown in messages (loads nothing, for the parser)."""
import re

INTEGER_TEXT = re.compile(r"\s*[-+]?\d+\s*")


def short_number(number: float) -> str:
    """`number` in few digits, but never another number than it is."""
    text = f"{number:g}"
    return text if float(text) == number else repr(float(number))


# How much of a value or a list an error message shows: a field of a
# broken file can be megabytes long, a header can name thousands of columns.
SHOWN_CHARACTERS = 80
SHOWN_ITEMS = 10


def shown_value(value: object) -> str:
    """`value` quoted as repr() does, cut to its first SHOWN_CHARACTERS characters."""
    text = str(value)
    if len(text) <= SHOWN_CHARACTERS:
        return repr(text)
    return f"{text[:SHOWN_CHARACTERS]!r}... ({len(text):,} characters, cut)"

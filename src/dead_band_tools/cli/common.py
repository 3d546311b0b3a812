"""What every part of the command shares: exit statuses, the one-line error, array types."""
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools.cli.defaults import DEFAULT_CHUNK_SIZE as DEFAULT_CHUNK_SIZE
from dead_band_tools.cli.defaults import DISTRIBUTION as DISTRIBUTION
from dead_band_tools.cli.exits import EXIT_FAILURE as EXIT_FAILURE
from dead_band_tools.cli.exits import EXIT_INTERRUPTED as EXIT_INTERRUPTED
from dead_band_tools.cli.exits import EXIT_OK as EXIT_OK
from dead_band_tools.cli.exits import EXIT_USAGE as EXIT_USAGE
from dead_band_tools.cli.exits import CliError as CliError
from dead_band_tools.cli.exits import first_line as first_line
from dead_band_tools.cli.shown import INTEGER_TEXT as INTEGER_TEXT
from dead_band_tools.cli.shown import SHOWN_CHARACTERS as SHOWN_CHARACTERS
from dead_band_tools.cli.shown import SHOWN_ITEMS as SHOWN_ITEMS
from dead_band_tools.cli.shown import short_number as short_number
from dead_band_tools.cli.shown import shown_value as shown_value

Int64Array = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


def counted(count: int, noun: str) -> str:
    """`count` and `noun`, plural but for one: "1 row", "2,500 rows"."""
    return f"{count:,} {noun}{'' if count == 1 else 's'}"


def shown_list(items: list[str]) -> str:
    """The first SHOWN_ITEMS of `items`, each quoted, and how many more there are."""
    shown = ", ".join(shown_value(item) for item in items[:SHOWN_ITEMS])
    rest = len(items) - SHOWN_ITEMS
    return f"{shown} and {rest:,} more" if rest > 0 else shown


def order_by_code(codes: npt.NDArray[Any]) -> npt.NDArray[np.intp]:
    """The rows in order of their codes (0 or more), rows of one code in
    their own order.  Codes below 2^16 are sorted as uint16, which numpy
    sorts by radix: four to five times faster than its merge sort of int64."""
    if len(codes) and 0 <= codes.min() and codes.max() < 2**16:
        return np.argsort(codes.astype(np.uint16), kind="stable")
    return np.argsort(codes, kind="stable")

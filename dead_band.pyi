"""Dead-band compression of a pandas DataFrame (native CPython extension)."""
from collections.abc import Mapping
from typing import Any

import pandas as pd

def compress_dataframe_cython(
    df: pd.DataFrame | Mapping[str, pd.Series[Any]],
    last_valid_value: float = -99999999,
    last_valid_timestamp: int = 0,
    last_valid_quality: int = -1,
    dead_band: float = 1e-6,
    min_time: float = 0,
    max_time: float = 3600,
) -> list[list[int | float]]:
    """The retained rows as ``[timestamp in epoch ms (int), value (float), quality (int)]``.

    `df` has the columns "Timestamp" (datetime-like), "Value" (float64) and
    "Quality" (int64).  Row 0 is retained; a later row is retained when,
    against the last retained row, its time distance is more than
    `max_time` seconds, or its value difference rounded to single precision
    is more than `dead_band`, or its quality differs; and its time distance
    is more than `min_time` seconds.  The ``last_valid_*`` arguments are
    accepted and replaced by row 0.  Side effect: the table's "Timestamp"
    column is replaced, in place, by int epoch milliseconds.
    """

"""Checks for inputs that run but most likely give a wrong result; each warns once per call.

Both look at what the call has already read: the prepared timestamps (and
their native unit), and the table's column dtypes.
"""
from __future__ import annotations

import warnings
from collections.abc import Collection, Hashable
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools._columns import Unit, is_label_quality
from dead_band_tools._warnings import LikelyMistakeWarning

_DAY_MS = 86_400_000
# 1970-02-01 in epoch milliseconds.
_FEBRUARY_1970_MS = 31 * _DAY_MS
# Frames between the warning and the user's call: this module's function and the public one.
_CALLER = 3


def _milliseconds(count: Any, unit: Unit) -> float:
    """The epoch milliseconds of one count, near enough to tell the month."""
    if unit is None:
        return float(count)
    offset = unit[3] if len(unit) == 4 else 0
    return float(count) * unit[0] / unit[1] - offset


def warn_if_january_1970(stamps: npt.NDArray[Any], unit: Unit, given_unit: str) -> None:
    """Warn when every timestamp falls within January 1970: read in a unit they are not counted in."""
    if not len(stamps) or not 0 <= _milliseconds(stamps[0], unit) < _FEBRUARY_1970_MS:
        # Real readings rarely start in January 1970: most calls end here, without a pass over the column.
        return
    first = _milliseconds(np.min(stamps), unit)
    last = _milliseconds(np.max(stamps), unit)
    if not (0 <= first and last < _FEBRUARY_1970_MS):
        return
    shown = pd.to_datetime([int(first), int(last)], unit="ms")
    warnings.warn(f"every timestamp falls within January 1970 ({shown[0]} to {shown[1]} UTC), read with "
                  f"unit={given_unit!r}: most likely they count another unit. Give the unit they count: "
                  f"unit='excel' for spreadsheet serial dates (days since 1899-12-30, such as 46376.5), "
                  f"unit='s' for epoch seconds, 'ms', 'us' or 'ns'", LikelyMistakeWarning, stacklevel=_CALLER)


# The text and category dtypes of polars, by name.
_POLARS_TEXT = ("String", "Utf8", "Categorical", "Enum")


def _is_text(column: Any) -> bool:
    """Whether a table's column holds text or categories (an object column only where it holds text)."""
    if not isinstance(column, pd.Series):
        return str(column.dtype).startswith(_POLARS_TEXT)
    if not is_label_quality(column):
        return False
    return column.dtype != object or pd.api.types.infer_dtype(column, skipna=True) == "string"


# Pairs of neighbours sharing a timestamp whose texts are compared: a tag
# column differs within the first of them already.
_COMPARED_PAIRS = 1000


def _repeated_times(stamps: npt.NDArray[Any]) -> tuple[int, npt.NDArray[np.intp] | None]:
    """(rows whose timestamp an earlier row has, the first positions p whose rows p and p + 1 share a timestamp,
    or None where the timestamps are not in order, so that rows sharing one need not be neighbours)."""
    if stamps.dtype.kind in "if" and len(stamps) > 1:
        steps = np.diff(stamps)
        if steps.min() >= 0:
            shared = np.flatnonzero(steps == 0)
            return len(shared), shared[:_COMPARED_PAIRS]
    return len(stamps) - len(pd.unique(stamps)), None


def _differs_within_times(column: Any, pairs: npt.NDArray[np.intp] | None) -> bool:
    """Whether rows sharing a timestamp hold different texts (for unordered times: whether there are several)."""
    if pairs is None:
        return bool((column.nunique() if isinstance(column, pd.Series) else column.n_unique()) >= 2)
    if not len(pairs):
        return False
    count = int(pairs[-1]) + 2
    head = column.iloc[:count] if isinstance(column, pd.Series) else column.head(count)
    texts = np.asarray(head.to_numpy(), dtype=object)
    return bool(np.any(texts[pairs] != texts[pairs + 1]))


def warn_if_tags(df: Any, stamps: npt.NDArray[Any], used: Collection[Hashable]) -> None:
    """Warn when a table compressed as one series has a text column that looks like a tag: at least half of
    its rows share their timestamp with another row, and rows that share one hold different texts."""
    rows = len(stamps)
    if rows < 2:
        return
    candidates = [name for name in df.columns if name not in used and _is_text(df[name])]
    if not candidates:
        return
    repeated, pairs = _repeated_times(stamps)
    if 2 * repeated < rows:
        return
    for name in candidates:
        if _differs_within_times(df[name], pairs):
            warnings.warn(f"column {name!r} looks like a tag: the {rows:,} rows share {rows - repeated:,} "
                          f"timestamps, and compress_frame compresses them all as one series. To compress each "
                          f"tag's series on its own, use compress_tags(df, by={name!r}, ...)", LikelyMistakeWarning,
                          stacklevel=_CALLER)
            return

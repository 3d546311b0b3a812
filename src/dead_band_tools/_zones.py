"""Naive timestamps read as local time in a zone and turned into UTC instants.

A local time that a change to daylight saving time skips does not exist
and is refused.  A local time in the hour that the change back repeats is
read by the order of the rows: within a stretch of such rows, those before
the clock steps back are the first pass (daylight saving time), those from
the step on the second (standard time).  This is the order a logger that
writes its local clock produces.
"""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from dead_band_tools._columns import Column, as_array


def _naive_times(timestamps: Column) -> pd.DatetimeIndex:
    if isinstance(zoned := getattr(timestamps, "dtype", None), pd.DatetimeTZDtype):
        raise ValueError(f"tz reads naive timestamps as local time, but these are already in {zoned.tz}")
    array = as_array(timestamps, "timestamps")
    if array.dtype.kind != "M":
        raise TypeError(f"tz reads naive datetime64 timestamps as local time, not dtype {array.dtype}")
    return pd.DatetimeIndex(array)


def _first_pass(wall: pd.DatetimeIndex, ambiguous: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
    """For each row, whether it is read as the first pass through a repeated hour."""
    first = np.ones(len(wall), dtype=bool)
    positions = np.flatnonzero(ambiguous)
    if positions.size == 0:
        return first
    stamps = wall.asi8[positions]
    starts = np.concatenate(([True], np.diff(positions) != 1))
    back = np.concatenate(([False], np.diff(stamps) < 0)) & ~starts
    steps = np.cumsum(back)
    # Each row's stretch begins at the last start at or before it; a stretch
    # never begins with a step back, so the steps up to its first row are
    # all from earlier stretches.
    run_start = np.maximum.accumulate(np.where(starts, np.arange(positions.size), 0))
    earlier = np.take(steps, run_start)
    first[positions] = steps == earlier
    return first


def local_to_utc(timestamps: Column, tz: str | None) -> Any:
    """`timestamps` as tz-aware UTC instants, read as local time in `tz`; unchanged for tz None."""
    if tz is None:
        return timestamps
    wall = _naive_times(timestamps)
    present = np.asarray(wall.notna(), dtype=bool)
    try:
        plain = wall.tz_localize(tz, ambiguous="NaT", nonexistent="NaT")
        earliest = wall.tz_localize(tz, ambiguous=np.ones(len(wall), dtype=bool), nonexistent="NaT")
    except (KeyError, ValueError) as error:
        raise ValueError(f"tz={tz!r} is not a time zone: {error}") from None
    skipped = present & np.asarray(earliest.isna(), dtype=bool)
    if skipped.any():
        row = int(np.argmax(skipped))
        raise ValueError(f"timestamp at row {row} ({wall[row]}) does not exist in {tz}: a change to daylight "
                         f"saving time skips it")
    ambiguous = present & np.asarray(plain.isna(), dtype=bool)
    return wall.tz_localize(tz, ambiguous=_first_pass(wall, ambiguous)).tz_convert("UTC")

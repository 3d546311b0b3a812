"""Naive timestamps read as local time in a zone and turned into UTC instants.

A local time that a change to daylight saving time skips does not exist
and is refused.  A local time in the hour that the change back repeats is
read by the order of the rows: within a stretch of such rows, those before
the clock steps back are the first pass (daylight saving time), those from
the step on the second (standard time).  This is the order a logger that
writes its local clock produces.
"""
from __future__ import annotations

from dataclasses import dataclass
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


@dataclass(frozen=True)
class _Stretch:
    """The end of a stretch of rows in a repeated hour that the next chunk may go on with."""

    last: pd.Timestamp
    stepped_back: bool


class NonexistentTime(ValueError):
    """A local time that a change to daylight saving time skips, at `position` of the chunk."""

    def __init__(self, position: int, wall: pd.Timestamp, tz: str) -> None:
        super().__init__(f"{wall} does not exist in {tz}: a change to daylight saving time skips it")
        self.position = position
        self.wall = wall


def _first_pass(wall: pd.DatetimeIndex, ambiguous: npt.NDArray[np.bool_],
                carried: _Stretch | None = None) -> npt.NDArray[np.bool_]:
    """For each row, whether it is read as the first pass through a repeated hour.

    `carried`: the stretch the rows before `wall` ended in, which its first
    rows go on with when they are in a repeated hour too."""
    first = np.ones(len(wall), dtype=bool)
    positions = np.flatnonzero(ambiguous)
    if positions.size == 0:
        return first
    stamps = wall.asi8[positions]
    starts = np.concatenate(([True], np.diff(positions) != 1))
    back = np.concatenate(([False], np.diff(stamps) < 0)) & ~starts
    continued = carried is not None and positions[0] == 0
    if carried is not None and continued:
        starts[0] = False
        back[0] = wall[0] < carried.last
    steps = np.cumsum(back)
    # Each row's stretch begins at the last start at or before it; a stretch
    # never begins with a step back, so the steps up to its first row are
    # all from earlier stretches.
    run_start = np.maximum.accumulate(np.where(starts, np.arange(positions.size), 0))
    earlier = np.take(steps, run_start)
    first[positions] = steps == earlier
    if carried is not None and continued:
        # The carried stretch: no step before it within this chunk.
        going_on = ~np.maximum.accumulate(starts)
        first[positions[going_on]] = (steps[going_on] == 0) & (not carried.stepped_back)
    return first


class LocalClock:
    """Naive local times of a zone, read chunk after chunk in file order and
    turned into UTC instants; a stretch of rows in a repeated hour may run
    on from one chunk into the next, and is read as one."""

    def __init__(self, tz: str) -> None:
        try:
            pd.DatetimeIndex([pd.Timestamp(0)]).tz_localize(tz)
        except (KeyError, ValueError) as error:
            raise ValueError(f"{tz!r} is not a time zone: {error}") from None
        self.tz = tz
        self._carried: _Stretch | None = None

    def to_utc(self, wall: pd.DatetimeIndex) -> pd.DatetimeIndex:
        """The next chunk's naive local times as tz-aware UTC instants;
        NonexistentTime for a time that a change to daylight saving time skips."""
        tz = self.tz
        present = np.asarray(wall.notna(), dtype=bool)
        plain = wall.tz_localize(tz, ambiguous="NaT", nonexistent="NaT")
        earliest = wall.tz_localize(tz, ambiguous=np.ones(len(wall), dtype=bool), nonexistent="NaT")
        skipped = present & np.asarray(earliest.isna(), dtype=bool)
        if skipped.any():
            row = int(np.argmax(skipped))
            raise NonexistentTime(row, wall[row], tz)
        ambiguous = present & np.asarray(plain.isna(), dtype=bool)
        first = _first_pass(wall, ambiguous, self._carried)
        self._carried = (_Stretch(wall[-1], not first[-1]) if len(wall) and ambiguous[-1] else None)
        return wall.tz_localize(tz, ambiguous=first).tz_convert("UTC")


def local_to_utc(timestamps: Column, tz: str | None) -> Any:
    """`timestamps` as tz-aware UTC instants, read as local time in `tz`; unchanged for tz None."""
    if tz is None:
        return timestamps
    wall = _naive_times(timestamps)
    try:
        clock = LocalClock(tz)
    except ValueError as error:
        raise ValueError(f"tz={error}") from None
    try:
        return clock.to_utc(wall)
    except NonexistentTime as error:
        raise ValueError(f"timestamp at row {error.position} ({error.wall}) does not exist in {tz}: a change to "
                         "daylight saving time skips it") from None

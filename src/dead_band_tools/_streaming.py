"""select over whole series and Compressor over series fed in chunks."""
from collections.abc import Mapping
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from dead_band_tools import _native
from dead_band_tools._columns import Column, columns, index_array
from dead_band_tools._limits import ExactLimits, Limit, exact_limits, native_limits

# A retained point as the native loop carries it: (timestamp_ms, value, quality).
Point: TypeAlias = tuple[int, float, int]


def _run(timestamps: Column, values: Column, qualities: Column, limits: ExactLimits,
         last: Point | None) -> tuple[npt.NDArray[np.int64], Point | None]:
    """(indices array, new last row) of one native walk."""
    stamps, values, qualities, unit = columns(timestamps, values, qualities)
    indices, last = _native.select(stamps, values, qualities, limits, last, unit)
    return index_array(indices), last


def select(timestamps: Column, values: Column, qualities: Column, *, dead_band: Limit = 1e-6, min_time: Limit = 0,
           max_time: Limit = 3600) -> npt.NDArray[np.int64]:
    """Row indices of the rows that dead-band compression retains.

    The rule is that of `dead_band.compress_dataframe_cython`: row 0 is
    retained; a later row is retained when, against the last retained row,
    its time distance is more than `max_time`, or its value difference
    (the double difference rounded to single precision) is more than
    `dead_band`, or its quality differs; and its time distance is also more
    than `min_time`.  Every test is strict, and distances count both ways.

    Parameters
    ----------
    timestamps : int64 epoch milliseconds, or datetime64 of any unit.
        datetime64 counts are converted exactly to milliseconds, truncated
        toward zero (-1.5 ms becomes -1 ms).  The `apply` path of
        `compress_dataframe_cython`, which goes through a float, can differ
        from this by one millisecond.  tz-aware columns are read as their UTC
        instants.  NaT raises ValueError.
    values : float64.
    qualities : int64.
        Each column may be a numpy array (any strides, read-only too), a
        pandas or polars Series, anything with ``to_numpy()`` or anything
        that exports a one-dimensional buffer.  numpy arrays, buffers and
        int64 or datetime64 columns are read in place, without copies.
    dead_band : int or float, in value units.
    min_time, max_time : int or float, in seconds.
        numpy scalars are taken as the int or float of the same value; other
        types raise TypeError.

    Returns
    -------
    numpy.ndarray of int64: the ascending positions of the retained rows.

    Raises
    ------
    TypeError for unsupported objects or dtypes and for non-numeric limits;
    ValueError for columns that are not one-dimensional or of unequal
    lengths, and for NaT or times beyond the int64 millisecond range.

    The loop runs without the interpreter lock, so threads can compress
    different series on all cores at once.
    """
    indices, _ = _run(timestamps, values, qualities, native_limits(dead_band, min_time, max_time), None)
    return indices


class Compressor:
    """Dead-band compression of one series fed in chunks.

    ``push`` takes the next chunk (columns as for `select`) and returns the
    indices of its retained rows within the chunk.  The last retained row is
    carried from chunk to chunk, so chunks of any sizes, empty ones
    included, retain exactly the rows that one `select` over the whole
    series retains.  A Compressor pickles with its carried row, so a long
    job can stop and resume.  It is not meant for concurrent pushes from
    several threads.
    """

    def __init__(self, dead_band: Limit = 1e-6, min_time: Limit = 0, max_time: Limit = 3600) -> None:
        self._given = exact_limits(dead_band, min_time, max_time)
        self._limits = native_limits(*self._given)
        self._last: Point | None = None

    @property
    def dead_band(self) -> int | float:
        return self._given[0]

    @property
    def min_time(self) -> int | float:
        return self._given[1]

    @property
    def max_time(self) -> int | float:
        return self._given[2]

    @property
    def last(self) -> Point | None:
        """The last retained point (timestamp_ms, value, quality), or None before any."""
        return self._last

    def push(self, timestamps: Column, values: Column, qualities: Column) -> npt.NDArray[np.int64]:
        """Indices, within this chunk, of its retained rows (int64 array).

        A chunk that fails (wrong dtype, NaT, ...) changes nothing.
        """
        indices, self._last = _run(timestamps, values, qualities, self._limits, self._last)
        return indices

    def reset(self) -> None:
        """Forget the carried row: the next push starts a new series."""
        self._last = None

    def __getstate__(self) -> dict[str, Any]:
        return {"dead_band": self.dead_band, "min_time": self.min_time, "max_time": self.max_time,
                "last": self._last}

    def __setstate__(self, state: Mapping[str, Any]) -> None:
        type(self).__init__(self, state["dead_band"], state["min_time"], state["max_time"])
        last = state["last"]
        if last is not None:
            timestamp, value, quality = last
            last = (int(timestamp), float(value), int(quality))
        self._last = last

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(dead_band={self.dead_band!r}, min_time={self.min_time!r}, "
                f"max_time={self.max_time!r})")

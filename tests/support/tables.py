"""Small stand-ins for a table, its columns, its elements and its limits.

Two kinds of table:

- `ms_table` drives the routine with exact data for one call: its
  "Timestamp" column skips the conversion and yields the given epoch
  milliseconds.
- `stable_table` survives any number of calls unchanged: its "Timestamp"
  column runs the converter over its elements and hands itself back from
  `apply`, so the item assignment stores the very object that was there,
  and its `to_numpy` gives the fixed millisecond array.  The reliability
  tests call it again and again, or turn its parts hostile.
"""
import numpy as np

import dead_band

from .rule_model import point_key

# --- Columns -----------------------------------------------------------------


class ArrayColumn:
    """A column whose to_numpy hands out one fixed object."""

    def __init__(self, array):
        self.array = array

    def to_numpy(self):
        return self.array


class Column(ArrayColumn):
    """A column that also applies functions to its array, giving int64 results."""

    def apply(self, func):
        return Column(np.array([func(x) for x in self.array], dtype=np.int64))


class MillisecondColumn(Column):
    """A "Timestamp" column whose conversion yields given epoch milliseconds."""

    def apply(self, func):
        return Column(self.array)


class Element:
    """A timestamp element; `seconds` is returned, or raised anew if an
    exception class (one instance raised again and again would collect
    every traceback)."""

    def __init__(self, seconds):
        self.seconds = seconds

    def timestamp(self):
        if isinstance(self.seconds, type) and issubclass(self.seconds, BaseException):
            raise self.seconds("timestamp() refused")
        return self.seconds


class TimestampColumn:
    """Runs the converter over its elements, keeps the results, gives itself back."""

    def __init__(self, elements, milliseconds):
        self.elements = elements
        self.milliseconds = milliseconds
        self.converted = None

    def apply(self, func):
        self.converted = [func(x) for x in self.elements]
        return self

    def to_numpy(self):
        return self.milliseconds


# --- Tables ------------------------------------------------------------------


def ms_table(timestamps, values, qualities):
    """A dict table with exact int64 milliseconds, float64 values, int64 qualities."""
    return {
        "Timestamp": MillisecondColumn(np.asarray(timestamps, dtype=np.int64)),
        "Value": Column(np.asarray(values, dtype=np.float64)),
        "Quality": Column(np.asarray(qualities, dtype=np.int64)),
    }


def stable_table(timestamps, values, qualities):
    """A dict table of stand-ins; `timestamps` in epoch milliseconds."""
    milliseconds = np.asarray(timestamps, dtype=np.int64)
    elements = [Element(int(ms) // 1000) for ms in milliseconds]
    return {
        "Timestamp": TimestampColumn(elements, milliseconds),
        "Value": ArrayColumn(np.asarray(values, dtype=np.float64)),
        "Quality": ArrayColumn(np.asarray(qualities, dtype=np.int64)),
    }


def kept_indices(timestamps, values, qualities, **limits):
    """Row indices of the points that compress_dataframe_cython keeps of an `ms_table`.

    Each kept point is matched with the first row after the previous match
    that has the same timestamp, value (NaN and the sign of zero told
    apart) and quality.  That row is the kept one: an identical row before
    it, compared with the same last kept row, would have been kept itself.
    """
    kept = dead_band.compress_dataframe_cython(ms_table(timestamps, values, qualities), **limits)
    keys = [point_key([int(t), float(v), int(q)]) for t, v, q in zip(timestamps, values, qualities)]
    found, start = [], 0
    for point in kept:
        index = keys.index(point_key(point), start)
        found.append(index)
        start = index + 1
    return found


# --- Limits ------------------------------------------------------------------


class Limit:
    """A limit object that the loop can only compare through the interpreter.

    Scaling by 1000 keeps the object (its threshold is already in the loop's
    units) and, once per call for a time limit, starts its count of
    comparisons afresh; `magnitude > limit` runs `on_compare(magnitude)`
    first, then answers `magnitude > threshold`.
    """

    def __init__(self, threshold, on_compare=None):
        self.threshold = threshold
        self.on_compare = on_compare
        self.compared = 0

    def __rmul__(self, other):
        self.compared = 0
        return self

    def __lt__(self, magnitude):
        self.compared += 1
        if self.on_compare is not None:
            self.on_compare(magnitude)
        return magnitude > self.threshold


class RaisingLimit(Limit):
    """Compares like its threshold `after` times, then raises `error` (a class)."""

    def __init__(self, threshold, after, error):
        super().__init__(threshold)
        self.after = after
        self.error = error

    def __lt__(self, magnitude):
        if self.compared >= self.after:
            raise self.error("limit comparison refused")
        return super().__lt__(magnitude)

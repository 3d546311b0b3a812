"""Stand-ins for tables, columns, elements and limits that the reliability
tests call again and again, or turn hostile.

A `stable_table` survives any number of calls unchanged: its "Timestamp"
column runs the converter over its elements and hands itself back from
`apply`, so the item assignment stores the very object that was there, and
its `to_numpy` gives the fixed millisecond array.
"""
import numpy as np


class ArrayColumn:
    """A column whose to_numpy hands out one fixed object."""

    def __init__(self, array):
        self.array = array

    def to_numpy(self):
        return self.array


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


def stable_table(timestamps, values, qualities):
    """A dict table of stand-ins; `timestamps` in epoch milliseconds."""
    milliseconds = np.asarray(timestamps, dtype=np.int64)
    elements = [Element(int(ms) // 1000) for ms in milliseconds]
    return {
        "Timestamp": TimestampColumn(elements, milliseconds),
        "Value": ArrayColumn(np.asarray(values, dtype=np.float64)),
        "Quality": ArrayColumn(np.asarray(qualities, dtype=np.int64)),
    }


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

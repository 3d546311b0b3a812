"""Small stand-ins for a table, for driving the routine with exact data."""
import numpy as np


class Column:
    """A column that hands out a fixed array and applies functions to it."""

    def __init__(self, array):
        self.array = array

    def to_numpy(self):
        return self.array

    def apply(self, func):
        return Column(np.array([func(x) for x in self.array], dtype=np.int64))


class MillisecondColumn(Column):
    """A "Timestamp" column whose conversion yields given epoch milliseconds."""

    def apply(self, func):
        return Column(self.array)


def ms_table(timestamps, values, qualities):
    """A dict table with exact int64 milliseconds, float64 values, int64 qualities."""
    return {
        "Timestamp": MillisecondColumn(np.asarray(timestamps, dtype=np.int64)),
        "Value": Column(np.asarray(values, dtype=np.float64)),
        "Quality": Column(np.asarray(qualities, dtype=np.int64)),
    }

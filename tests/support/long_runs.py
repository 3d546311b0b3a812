"""Series of long unchanged runs, each ended by one changed row.

The native walk tests a stretch of unchanged rows first row by row and then
in blocks; runs of every length up to a few blocks, and one of an hour, put
the changed row at every place in and around them.
"""
import math

RUN_LENGTHS = (*range(1, 75), 3601)


def runs_ended_by_changes(change, run_lengths=RUN_LENGTHS):
    """(timestamps in ms, values, qualities): 1 s apart, a constant value and
    quality, and after each run one row with `change` ("value", "quality",
    "time" a jump beyond an hour, "nan" a NaN in place of a number or back)."""
    timestamps, values, qualities = [], [], []
    t, v, q = 0, 5.0, 192
    for length in run_lengths:
        for _ in range(length):
            timestamps.append(t)
            values.append(v)
            qualities.append(q)
            t += 1000
        if change == "value":
            v += 1.0
        elif change == "quality":
            q = 0 if q else 192
        elif change == "time":
            t += 3_600_000
        elif change == "nan":
            v = 5.0 if math.isnan(v) else math.nan
        else:
            raise ValueError(change)
        timestamps.append(t)
        values.append(v)
        qualities.append(q)
        t += 1000
    return timestamps, values, qualities

"""A plain-Python statement of the dead-band rule, for checking the module.

Row 0 is kept.  A later row is kept when, against the last kept row, its
time distance exceeds max_time, or its value difference (the double
difference rounded to single precision) exceeds dead_band, or its quality
differs; and its time distance also exceeds min_time.  Every test is the
interpreter's strict `>` with the limit on the right; the limits are the
call's seconds times 1000.
"""
import math

import numpy as np


def single(x):
    """x rounded to single precision, as IEEE 754 does (overflow to inf)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def truth(result):
    return bool(result)


def model_compress(timestamps, values, qualities, dead_band=1e-6, min_time=0, max_time=3600):
    min_ms = 1000 * min_time
    max_ms = 1000 * max_time
    kept = []
    last = None
    for t, v, q in zip(timestamps, values, qualities):
        t, v, q = int(t), float(v), int(q)
        if last is None:
            kept.append([t, v, q])
            last = (t, v, q)
            continue
        distance = abs(t - last[0])
        changed = (truth(distance > max_ms)
                   or truth(abs(single(v - last[1])) > dead_band)
                   or q - last[2] != 0)
        if changed and truth(distance > min_ms):
            kept.append([t, v, q])
            last = (t, v, q)
    return kept


def point_key(point):
    """A retained point as a key that tells NaN and the sign of zero apart."""
    t, v, q = point
    return (type(t), t, type(v), "nan" if v != v else v, math.copysign(1.0, v), type(q), q)


def same_points(kept, expected):
    """List equality of retained points that also tells NaN and -0.0 apart."""
    return len(kept) == len(expected) and all(point_key(a) == point_key(b) for a, b in zip(kept, expected))

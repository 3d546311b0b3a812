"""A plain-Python statement of dead_band_tools' rule, NaN readings included.

As the module's rule (support/rule_model.py), except for the value test: a
NaN value differs from every number and equals NaN.  So against a kept
number the first NaN is a change, against a kept NaN the first number is
one, and further NaNs after a kept NaN are not; whether a change is kept
still depends on min_time.  Limits are in milliseconds here.
"""
import math

from support.rule_model import single


def value_changed(value, last_value, dead_band):
    if math.isnan(value) or math.isnan(last_value):
        return math.isnan(value) != math.isnan(last_value)
    return abs(single(value - last_value)) > dead_band


def model_select(timestamps, values, qualities, dead_band, min_ms, max_ms, last=None):
    """(positions of the kept rows, last kept row) as the native walk gives them."""
    kept = []
    for position, (t, v, q) in enumerate(zip(timestamps, values, qualities)):
        t, v, q = int(t), float(v), int(q)
        if last is not None:
            distance = abs(t - last[0])
            changed = distance > max_ms or value_changed(v, last[1], dead_band) or q != last[2]
            if not (changed and distance > min_ms):
                continue
        kept.append(position)
        last = (t, v, q)
    return kept, last

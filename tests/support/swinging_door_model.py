"""A plain-Python statement of swinging-door trending, for checking the native one.

It keeps the readings of the current segment in a list and recomputes the
corridor from them at every reading, the way the method is described,
instead of carrying the narrowed slopes along.  Each slope is the same
double expression as natively, and a maximum or minimum of doubles is
exact, so both agree row for row.

Times are integer milliseconds and the limits milliseconds (int or float);
`qualities` None means one constant quality.
"""
import math

STRICT, CLASSIC = "strict", "classic"


def _finite(value):
    return math.isfinite(value)


def _same_non_finite(value, anchor):
    return (math.isnan(value) and math.isnan(anchor)) or value == anchor


class _Segment:
    """The anchor and the readings taken into its segment (the last is held)."""

    def __init__(self, anchor):
        self.anchor = anchor
        self.readings = []

    def slopes(self, reading, deviation):
        t_a, y_a = self.anchor[1], self.anchor[2]
        tau = float(reading[1] - t_a)
        d = reading[2] - y_a
        return (d - deviation) / tau, d / tau, (d + deviation) / tau

    def corridor(self, deviation, extra=()):
        lower, upper = -math.inf, math.inf
        for reading in [*self.readings, *extra]:
            low, _, high = self.slopes(reading, deviation)
            lower = max(lower, low)
            upper = min(upper, high)
        return lower, upper


def _verdict(segment, reading, deviation, min_ms, max_ms, variant):
    """'joins', 'passed over', 'ends' or 'ends after run' for `reading`."""
    _, t_a, y_a, q_a = segment.anchor
    previous = segment.readings[-1][1] if segment.readings else t_a
    _, t, y, q = reading
    if t <= previous:
        return "ends"
    if not t - t_a > min_ms:
        return "passed over"
    if q != q_a or t - t_a > max_ms:
        return "ends"
    if not _finite(y_a):
        return "joins" if _same_non_finite(y, y_a) else "ends after run"
    if not _finite(y):
        return "ends"
    if variant == STRICT:
        lower, upper = segment.corridor(deviation)
        _, slope, _ = segment.slopes(reading, deviation)
        return "joins" if lower <= slope <= upper else "ends"
    lower, upper = segment.corridor(deviation, extra=[reading])
    return "ends" if lower > upper else "joins"


def model_swinging_door(timestamps, values, qualities=None, *, deviation, min_ms=0, max_ms=3_600_000,
                        variant=STRICT):
    """Positions of the rows that swinging-door trending keeps, the last row included."""
    rows = len(values)
    if qualities is None:
        qualities = [0] * rows
    kept = []
    segment = None
    for position in range(rows):
        reading = (position, int(timestamps[position]), float(values[position]), int(qualities[position]))
        if segment is None:
            kept.append(position)
            segment = _Segment(reading)
            continue
        verdict = _verdict(segment, reading, deviation, min_ms, max_ms, variant)
        if verdict == "ends" and segment.readings:
            held = segment.readings[-1]
            kept.append(held[0])
            segment = _Segment(held)
            verdict = _verdict(segment, reading, deviation, min_ms, max_ms, variant)
        if verdict == "joins":
            segment.readings.append(reading)
        elif verdict in ("ends", "ends after run"):
            kept.append(position)
            segment = _Segment(reading)
    if rows and kept[-1] != rows - 1:
        kept.append(rows - 1)
    return kept

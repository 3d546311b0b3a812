"""A plain-Python statement of swinging-door trending, for checking the native one.

It keeps the readings of the current segment in a list and recomputes the
corridor from them at every reading, the way the method is described,
instead of carrying the narrowed slopes along.  Each slope is the same
double expression as natively, and a maximum or minimum of doubles is
exact, so both agree row for row.

The reach variant is stated as a search: from each anchor the readings are
walked forward until no later one can pass the strict test, the last one
that did is kept, and the walk starts again right after it.

Times are integer milliseconds and the limits milliseconds (int or float);
`qualities` None means one constant quality.
"""
import math

STRICT, CLASSIC, REACH = "strict", "classic", "reach"
# The most readings that trail the last candidate of the reach variant.
LONGEST_TRAIL = 2**16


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
    if variant == REACH:
        lower, upper = segment.corridor(deviation)
        _, slope, _ = segment.slopes(reading, deviation)
        candidate = lower <= slope <= upper
        lower, upper = segment.corridor(deviation, extra=[reading])
        if not candidate and lower > upper:
            return "ends"
        return "joins" if candidate else "trails"
    lower, upper = segment.corridor(deviation, extra=[reading])
    return "ends" if lower > upper else "joins"


def _readings(timestamps, values, qualities):
    rows = len(values)
    if qualities is None:
        qualities = [0] * rows
    return [(position, int(timestamps[position]), float(values[position]), int(qualities[position]))
            for position in range(rows)]


def _reach_segment(readings, start, deviation, min_ms, max_ms):
    """Walk the segment of the anchor at `start`: (the last candidate or None, the position that ended the
    segment or None at the end of the input, whether that ending keeps the last candidate)."""
    segment = _Segment(readings[start])
    candidate = None
    for position in range(start + 1, len(readings)):
        if candidate is not None and position - candidate - 1 >= LONGEST_TRAIL:
            return candidate, position, True
        verdict = _verdict(segment, readings[position], deviation, min_ms, max_ms, REACH)
        if verdict == "joins":
            candidate = position
        if verdict in ("joins", "trails"):
            segment.readings.append(readings[position])
        elif verdict != "passed over":
            return candidate, position, verdict == "ends" and candidate is not None
    return candidate, None, False


def _model_reach(readings, deviation, min_ms, max_ms):
    rows = len(readings)
    kept = [0] if rows else []
    anchor = 0
    while rows and anchor < rows - 1:
        candidate, ended, at_candidate = _reach_segment(readings, anchor, deviation, min_ms, max_ms)
        if ended is None:
            # The end of the input ends the segment at the last candidate,
            # unless that is the last row; readings after it are walked again.
            anchor = rows - 1 if candidate is None or candidate == rows - 1 else candidate
        else:
            anchor = candidate if at_candidate else ended
        kept.append(anchor)
    return kept


def model_swinging_door(timestamps, values, qualities=None, *, deviation, min_ms=0, max_ms=3_600_000,
                        variant=STRICT):
    """Positions of the rows that swinging-door trending keeps, the last row included."""
    if variant == REACH:
        return _model_reach(_readings(timestamps, values, qualities), deviation, min_ms, max_ms)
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

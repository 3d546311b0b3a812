"""The benchmark's fewest rows within the strict door's bound, against a brute-force search on small series."""
import importlib.util
import itertools
import math
import pathlib

import numpy as np
import pytest

from dead_band_tools import swinging_door

pytestmark = pytest.mark.python_layer

_PATH = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "swinging_door_optimum.py"
_SPEC = importlib.util.spec_from_file_location("swinging_door_optimum", _PATH)
optimum = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(optimum)


def segment_fits(t, y, a, b, deviation):
    """The strict door test of the line from a to b for every row between them, one row at a time."""
    # Times that do not move forward end a segment (only the next row is reached).
    if b > a + 1 and any(t[k] <= t[k - 1] for k in range(a + 1, b + 1)):
        return False
    lower, upper = -math.inf, math.inf
    for k in range(a + 1, b + 1):
        tau = float(t[k] - t[a])
        d = y[k] - y[a]
        if k == b:
            return b == a + 1 or lower <= d / tau <= upper
        lower = max(lower, (d - deviation) / tau)
        upper = min(upper, (d + deviation) / tau)
    return True


def fewest_by_brute_force(t, y, deviation):
    rows = len(y)
    if rows <= 2:
        return rows
    for count in range(2, rows + 1):
        for inner in itertools.combinations(range(1, rows - 1), count - 2):
            kept = (0, *inner, rows - 1)
            if all(segment_fits(t, y, a, b, deviation) for a, b in zip(kept[:-1], kept[1:])):
                return count
    return rows


@pytest.mark.parametrize("seed", range(40))
def test_the_fewest_rows_are_those_of_a_brute_force_search(seed):
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 11))
    t = np.cumsum(rng.choice([0, 1000, 1000, 3000], rows)).astype(np.int64)
    y = np.round(np.cumsum(rng.normal(0, 1, rows)), 1)
    deviation = float(rng.choice([0.2, 0.5, 1.5]))
    found = optimum.fewest_rows(t, y, deviation)
    assert len(found) == fewest_by_brute_force(t, y, deviation)
    assert found[0] == 0 and found[-1] == rows - 1
    assert all(segment_fits(t, y, a, b, deviation) for a, b in zip(found[:-1], found[1:]))
    # No variant with the strict bound keeps fewer.
    for variant in ("strict", "reach"):
        assert len(swinging_door(t, y, deviation=deviation, max_time=math.inf, variant=variant)) >= len(found)

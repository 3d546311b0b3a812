"""The native swinging-door walk: every granted buffer is given back once, on every path."""
import numpy as np
import pytest

from dead_band_tools import _native
from support.rewriting import refused_while_rewritten

SETTINGS = (0.5, 0, 3_600_000, False)
INT64 = {"format": "q"}


def exporters(testing, rows=5, quality_format="q", rows_listed=None, timestamps=None, mask_rows=None):
    timestamps = np.arange(rows, dtype="<i8") * 1000 if timestamps is None else np.asarray(timestamps, "<i8")
    made = {
        "timestamps": testing.Exporter(timestamps.tobytes(), **INT64),
        "values": testing.Exporter(np.arange(rows, dtype="<f8").tobytes()),
        "qualities": testing.Exporter(np.zeros(rows, dtype="<i8").tobytes(), format=quality_format),
    }
    if mask_rows is not None:
        for name in ("value_mask", "quality_mask"):
            made[name] = testing.Exporter(np.zeros(mask_rows, dtype=np.bool_).tobytes(), format="?", itemsize=1)
    if rows_listed is not None:
        made["rows"] = testing.Exporter(np.asarray(rows_listed, dtype="<i8").tobytes(), **INT64)
    return made


def walk(made, settings=SETTINGS, state=None, unit=None, finish=True):
    return _native.swinging_door(made["timestamps"], made["values"], made["qualities"], made.get("value_mask"),
                                 made.get("quality_mask"), settings, state, unit, made.get("rows"), finish)


@pytest.mark.parametrize("case, options, error", [
    ("success", {}, None),
    ("success with NA masks", {"mask_rows": 5}, None),
    ("NA masks of another length", {"mask_rows": 4}, ValueError),
    ("listed rows", {"rows_listed": [0, 2, 4]}, None),
    ("qualities of another format", {"quality_format": "d"}, TypeError),
    ("a listed row beyond the columns", {"rows_listed": [0, 7]}, IndexError),
    ("NaT after the first rows", {"timestamps": [0, 1, -2**63, 3, 4], "unit": (1, 1, True)}, ValueError),
    ("a bad state, before any view", {"state": (0, None)}, TypeError),
])
def test_every_view_is_released_once(testing, case, options, error):
    made = exporters(testing, quality_format=options.pop("quality_format", "q"),
                     rows_listed=options.pop("rows_listed", None), timestamps=options.pop("timestamps", None),
                     mask_rows=options.pop("mask_rows", None))
    if error is None:
        indices, state = walk(made, **options)
        assert len(np.frombuffer(indices, dtype=np.int64)) >= 2
        assert state[0] == 5
    else:
        with pytest.raises(error):
            walk(made, **options)
    for name, exporter in made.items():
        assert exporter.granted == exporter.released, name


def test_rows_are_refused_with_a_carried_state(testing):
    made = exporters(testing, rows_listed=[0, 1])
    state = (3, (0, 0.0, 0, 0), None, (0, 0.0, 0, 0), -np.inf, np.inf)
    with pytest.raises(ValueError, match="whole series"):
        walk(made, state=state)


@pytest.mark.parametrize("settings, error", [
    ((0.5, 0, 0), TypeError),
    ((1, 0, 0, False), TypeError),
    ((0.0, 0, 0, False), ValueError),
    ((float("nan"), 0, 0, False), ValueError),
    ((0.5, "0", 0, False), TypeError),
    ((1e-300, 0, 0, 0), ValueError),
    ((0.5, 0, 0, 3), ValueError),
    ((0.5, 0, 0, "reach"), ValueError),
])
def test_bad_settings_are_refused(testing, settings, error):
    with pytest.raises(error):
        walk(exporters(testing), settings=settings)


REACH = (0.5, 0, 3_600_000, 2)
HELD = (1000, 1.0, 0, 1)


@pytest.mark.parametrize("settings, trail, error, message", [
    (SETTINGS, ((2000, 2.0, 0, 2),), ValueError, "only the reach variant carries a trail"),
    (REACH, (None,), TypeError, "trail holds None"),
    (REACH, ((2000, 2.0, 0),), TypeError, "trail reading must be None or"),
    (REACH, [], TypeError, "trail must be a tuple"),
    (REACH, ((2000, 2.0, 0, 2),) * (2**16 + 1), ValueError, "longer than the reach variant keeps"),
])
def test_a_bad_trail_is_refused_and_every_view_released(testing, settings, trail, error, message):
    made = exporters(testing)
    with pytest.raises(error, match=message):
        walk(made, settings=settings, state=(3, (0, 0.0, 0, 0), HELD, None, -1.0, 1.0, trail))
    for name, exporter in made.items():
        assert exporter.granted == exporter.released, name


def test_a_carried_trail_is_walked_again_and_kept():
    # Row 2 (0 at 2 s) trails row 1 (0.9 at 1 s) from the anchor 0 at 0 s;
    # the next chunk's rows come far later: the segment ends at row 1 and
    # the trail's row is walked again and kept before them.
    made_rows = {"timestamps": np.array([9000, 9500]), "values": np.array([5.0, 6.0])}
    state = (3, (0, 0.0, 0, 0), (1000, 0.9, 0, 1), None, -0.05, 0.25, ((2000, 0.0, 0, 2),))
    indices, after = _native.swinging_door(made_rows["timestamps"], made_rows["values"], np.zeros(2, np.int64),
                                           None, None, (0.5, 0, 5_000, 2), state, None, None, True)
    assert np.frombuffer(indices, dtype=np.int64).tolist() == [1, 2, 3, 4]
    assert after[0] == 5 and after[6] == ()


def test_listed_rows_rewritten_during_the_walk_are_refused(testing):
    # The last listed row is rewritten past the columns once the walk runs
    # without the lock: it is refused as the walk reads it.
    rows = 3_000_000
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    values = np.cumsum(np.random.default_rng(5).normal(0.0, 0.1, rows))
    qualities, listed = np.zeros(rows, np.int64), np.arange(rows, dtype=np.int64)
    refused_while_rewritten(
        testing, listed, listed.nbytes - 8, np.int64(2**40).tobytes(),
        lambda: _native.swinging_door(timestamps, values, qualities, None, None, SETTINGS, None, None, listed, True),
        IndexError, rf"rows\[{rows - 1}\] = {2**40} is no row")

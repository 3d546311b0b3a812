"""dead_band_tools._native.DoorStates: the doors of many interleaved series fed in chunks keep what
swinging_door keeps of each series alone (after the dead band for two stages), whatever the cuts, and
name the rows still undecided after each chunk."""
import sys

import numpy as np
import pandas as pd
import pytest

from dead_band_tools import SwingingDoor, _native, compress_frame, select, swinging_door
from dead_band_tools._columns import columns
from dead_band_tools._limits import checked_limits
from dead_band_tools._swinging_door import checked_settings, door_stage_settings, passed_on, resolved_settings


def interleaved(rows, series, seed):
    """Codes at random; steps in time that repeat and go back; values on a grid with NaN and infinities;
    two qualities."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, series, rows).astype(np.int64)
    timestamps = np.cumsum(rng.choice([-700, 0, 400, 1000, 1000, 3000], rows)).astype(np.int64)
    values = np.round(np.cumsum(rng.normal(0, 0.4, rows)), 1)
    values[rng.random(rows) < 0.02] = np.nan
    values[rng.random(rows) < 0.005] = np.inf
    qualities = rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.05, 0.95])
    return timestamps, values, qualities, codes


# A mix of variants by series, as a limits file gives them.
MIXED = ("strict", "reach", "classic")


def door_of(code, uniform, variant):
    if variant == "mixed":
        variant = MIXED[code % len(MIXED)]
    if uniform:
        return {"deviation": 0.5, "min_time": 0.5, "max_time": 8, "variant": variant}
    return {"deviation": 0.2 + 0.3 * (code % 4), "min_time": (code % 3) * 0.6, "max_time": 4 + code % 9,
            "variant": variant}


def band_of(code):
    return {"dead_band": 0.2 * (code % 3), "min_time": 0, "max_time": 5 + code % 4}


def expected_positions(data, series, uniform, variant, two_stages):
    """Each series alone: swinging_door over its rows (over what the dead band passes on, for two stages)."""
    timestamps, values, qualities, codes = data
    kept = []
    for code in range(series):
        rows = np.flatnonzero(codes == code)
        if two_stages:
            exceptions = select(timestamps[rows], values[rows], qualities[rows], **band_of(code))
            rows = rows[passed_on(exceptions, len(rows))]
        kept.extend(rows[swinging_door(timestamps[rows], values[rows], qualities[rows],
                                       **door_of(code, uniform, variant))].tolist())
    return sorted(kept)


def native_settings(code, uniform, variant):
    given = door_of(code, uniform, variant)
    return resolved_settings(checked_settings(given["deviation"], given["min_time"], given["max_time"],
                                              given["variant"]), 0.0)


def door_undecided(data, rows, code, uniform, variant):
    """The rows of `rows` (a series' readings given to its door, in order) that a SwingingDoor fed them has
    undecided."""
    timestamps, values, qualities, _ = data
    door = SwingingDoor(**door_of(code, uniform, variant))
    if len(rows):
        door.push(timestamps[rows], values[rows], qualities[rows])
    return rows[np.asarray(door.undecided, dtype=np.int64)].tolist()


def model_undecided(data, end, series, kept, two_stages, uniform=True, variant="strict"):
    """The rows up to `end` still open: each series' last row not kept, and for two stages also the last row
    that the dead band has passed on to the door so far, when it is not kept."""
    timestamps, values, qualities, codes = data
    found = set()
    for code in range(series):
        rows = np.flatnonzero(codes[:end] == code)
        if len(rows) == 0:
            continue
        last = int(rows[-1])
        if two_stages:
            own = np.flatnonzero(codes == code)
            exceptions = own[select(timestamps[own], values[own], qualities[own], **band_of(code))]
            seen = exceptions[exceptions < end]
            before = own[np.searchsorted(own, seen[1:]) - 1]
            fed = np.union1d(seen, before)
            if door_of(code, uniform, variant)["variant"] == "reach":
                found.update(door_undecided(data, fed, code, uniform, variant))
            elif len(fed) and int(fed[-1]) not in kept:
                found.add(int(fed[-1]))
            if last in seen:
                continue
        elif door_of(code, uniform, variant)["variant"] == "reach":
            found.update(door_undecided(data, rows, code, uniform, variant))
            continue
        if last not in kept:
            found.add(last)
    return sorted(found)


def pushed(data, cuts, series, uniform, variant, two_stages, check_undecided):
    timestamps, values, qualities, codes = data
    doors = _native.DoorStates()
    for code in range(series):
        assert doors.add(native_settings(code, uniform, variant)) == code
    first = _native.SeriesStates()
    for code in range(series):
        first.add(checked_limits(**band_of(code)))
    kept = []
    edges = [0, *cuts, len(values)]
    for begin, end in zip(edges[:-1], edges[1:]):
        part = slice(begin, end)
        prepared, unit = columns(timestamps[part], values[part], qualities[part])
        exceptions = None
        if two_stages:
            out = np.empty(end - begin, dtype=np.int64)
            exceptions = out[:first.push(*prepared[:3], codes[part], unit, out)].copy()
        room = np.empty(3 * (end - begin) + doors.trailing(), dtype=np.int64)
        room_codes = np.empty_like(room)
        count = doors.push(*prepared, codes[part], np.arange(begin, end, dtype=np.int64), exceptions, unit, room,
                           room_codes)
        assert room_codes[:count].tolist() == codes[room[:count]].tolist()
        kept.extend(room[:count].tolist())
        if check_undecided:
            open_rows = np.empty(2 * series + doors.trailing(), dtype=np.int64)
            found = sorted(open_rows[:doors.undecided(open_rows)].tolist())
            assert found == model_undecided(data, end, series, set(kept), two_stages, uniform, variant), (begin, end)
    room = np.empty(2 * series + doors.trailing(), dtype=np.int64)
    room_codes = np.empty_like(room)
    count = doors.finish(room, room_codes)
    assert room_codes[:count].tolist() == codes[room[:count]].tolist()
    assert doors.trailing() == 0
    kept.extend(room[:count].tolist())
    return kept


def cuts_of(rows, chunking, seed):
    if chunking == "random":
        return sorted(np.random.default_rng(seed).integers(0, rows, 15).tolist())
    return list(range(chunking, rows, chunking))


@pytest.mark.parametrize("variant", ["strict", "classic", "reach", "mixed"])
@pytest.mark.parametrize("two_stages", [False, True], ids=["door", "dead band then door"])
@pytest.mark.parametrize("uniform", [True, False], ids=["shared settings", "settings by series"])
@pytest.mark.parametrize("rows, series, chunking, seed", [
    (300, 7, 1, 1),
    (1200, 11, 7, 6),
    (4000, 60, 777, 2),
    (2500, 300, 777, 3),
    (3000, 25, "random", 4),
    (1500, 1, 64, 5),
])
def test_chunks_of_interleaved_series_keep_what_each_series_keeps(variant, two_stages, uniform, rows, series,
                                                                  chunking, seed):
    data = interleaved(rows, series, seed)
    kept = pushed(data, cuts_of(rows, chunking, seed), series, uniform, variant, two_stages, rows <= 1500)
    assert len(kept) == len(set(kept))
    assert sorted(kept) == expected_positions(data, series, uniform, variant, two_stages)


def test_datetime64_and_float_timestamps_are_read_in_their_unit():
    timestamps, values, qualities, codes = interleaved(600, 5, 6)
    expected = expected_positions((timestamps, values, qualities, codes), 5, False, "strict", False)
    for stamps, unit in [(timestamps.astype("datetime64[ms]").astype("datetime64[ns]"), "ms"),
                         (timestamps / 1000, "s")]:
        doors = _native.DoorStates()
        for code in range(5):
            doors.add(native_settings(code, False, "strict"))
        prepared, native_unit = columns(stamps, values, qualities, unit)
        room, room_codes = np.empty(1800, dtype=np.int64), np.empty(1800, dtype=np.int64)
        count = doors.push(*prepared, codes, np.arange(600, dtype=np.int64), None, native_unit, room, room_codes)
        kept = room[:count].tolist()
        count = doors.finish(room, room_codes)
        assert sorted(kept + room[:count].tolist()) == expected


def chunk_arguments(codes=(0, 0, 0), exceptions=None, room=9):
    rows = len(codes)
    prepared, unit = columns(np.arange(rows, dtype=np.int64), np.zeros(rows), None)
    return (*prepared, np.asarray(codes, dtype=np.int64), np.arange(rows, dtype=np.int64), exceptions, unit,
            np.empty(room, dtype=np.int64), np.empty(room, dtype=np.int64))


def one_series(variant=0):
    doors = _native.DoorStates()
    doors.add((0.5, 0, 10_000, variant))
    return doors


@pytest.mark.parametrize("arguments, error, match", [
    (chunk_arguments(codes=(0, 0, 1)), IndexError, "code 1 at row 2 names no series"),
    (chunk_arguments(codes=(0, -1, 0)), IndexError, "code -1 at row 1 names no series"),
    (chunk_arguments(exceptions=np.array([0, 2, 1], dtype=np.int64)), ValueError, r"exceptions\[2\] is out of order"),
    (chunk_arguments(exceptions=np.array([0, 0], dtype=np.int64)), ValueError, r"exceptions\[1\] is out of order"),
    (chunk_arguments(exceptions=np.array([0, 3], dtype=np.int64)), ValueError, r"exceptions\[1\] .* names no row"),
    (chunk_arguments(exceptions=np.array([-1], dtype=np.int64)), ValueError, r"exceptions\[0\] is out of order"),
])
def test_a_bad_row_stops_the_states_for_good(arguments, error, match):
    doors = one_series()
    with pytest.raises(error, match=match):
        doors.push(*arguments)
    with pytest.raises(RuntimeError, match="earlier push stopped"):
        doors.push(*chunk_arguments())
    with pytest.raises(RuntimeError, match="earlier push stopped"):
        doors.finish(np.empty(2, dtype=np.int64), np.empty(2, dtype=np.int64))


@pytest.mark.parametrize("call, error, match", [
    (lambda doors: doors.push(*chunk_arguments(room=8)), ValueError, "need room for 9"),
    (lambda doors: doors.push(*chunk_arguments()[:10]), TypeError, "exactly 11 arguments"),
    (lambda doors: doors.push(*chunk_arguments(codes=(0, 0, 0))[:5], np.zeros(2, dtype=np.int64),
                              *chunk_arguments()[6:]), ValueError, "one element a row"),
    (lambda doors: doors.push(*chunk_arguments()[:5], np.zeros(3), *chunk_arguments()[6:]), ValueError,
     "Buffer dtype mismatch"),
    (lambda doors: doors.undecided(np.empty(1, dtype=np.int64)), ValueError, "needs room for 2 positions"),
    (lambda doors: doors.finish(np.empty(2, dtype=np.int64), np.empty(2, dtype=np.int32)), ValueError,
     "kept_codes"),
    (lambda doors: doors.add((0.0, 0, 10, False)), ValueError, "deviation must be a finite number of at least"),
    (lambda doors: doors.add((0.5, 0, 10, False), -1), ValueError, "count must be 0 or more"),
    (lambda doors: doors.add((0.5, 0, 10, 3)), ValueError, r"variant must be 0 \(strict\), 1 \(classic\) or 2"),
    (lambda doors: doors.add("0.5"), TypeError, "settings must be a tuple"),
])
def test_bad_arguments_are_refused_and_change_nothing(call, error, match):
    doors = one_series()
    with pytest.raises(error, match=match):
        call(doors)
    assert len(doors) == 1
    assert doors.push(*chunk_arguments()) == 1


@pytest.mark.parametrize("variant", [0, 2], ids=["strict", "reach"])
def test_calls_give_back_every_reference_they_take(variant):
    doors = one_series(variant)
    settings = (0.5, 0, 10_000, variant)
    for case in [chunk_arguments(), chunk_arguments(exceptions=np.array([0, 2], dtype=np.int64)),
                 chunk_arguments(codes=(0, 5, 0)), chunk_arguments(room=1)]:
        references = [sys.getrefcount(argument) for argument in case]
        for _ in range(3):
            fresh = _native.DoorStates()
            fresh.add(settings)
            try:
                fresh.push(*case)
            except (IndexError, ValueError):
                pass
        assert [sys.getrefcount(argument) for argument in case] == references
    kept, kept_codes = np.empty(8, dtype=np.int64), np.empty(8, dtype=np.int64)
    references = [sys.getrefcount(kept), sys.getrefcount(kept_codes), sys.getrefcount(settings)]
    for _ in range(3):
        doors.add(settings)
        doors.undecided(kept)
        doors.finish(kept, kept_codes)
    assert [sys.getrefcount(kept), sys.getrefcount(kept_codes), sys.getrefcount(settings)] == references


def staged_of(code):
    """Both stages' settings of a series: the time limits apply to the dead band and (max_time) to the door."""
    return {"dead_band": 0.2 * (code % 3), "deviation": 0.2 + 0.3 * (code % 4), "min_time": 0.6 + (code % 3) * 0.9,
            "max_time": 4 + code % 9}


@pytest.mark.parametrize("variant", ["strict", "classic"])
@pytest.mark.parametrize("rows, series, chunking, seed", [(400, 5, 1, 7), (3000, 40, 777, 8), (2000, 9, "random", 9)])
def test_two_stages_with_door_stage_settings_keep_what_compress_frame_keeps(variant, rows, series, chunking, seed):
    """The door stage of two stages runs with min_time 0 (door_stage_settings): with min_time above 0,
    DoorStates after the dead band keeps per series what compress_frame's two stages keep."""
    timestamps, values, qualities, codes = interleaved(rows, series, seed)
    timestamps = timestamps + 1_700_000_000_000
    first, doors = _native.SeriesStates(), _native.DoorStates()
    for code in range(series):
        given = staged_of(code)
        first.add(checked_limits(given["dead_band"], given["min_time"], given["max_time"]))
        doors.add(resolved_settings(door_stage_settings(checked_settings(
            given["deviation"], given["min_time"], given["max_time"], variant)), 0.0))
    kept = []
    edges = [0, *cuts_of(rows, chunking, seed), rows]
    for begin, end in zip(edges[:-1], edges[1:]):
        prepared, unit = columns(timestamps[begin:end], values[begin:end], qualities[begin:end])
        out = np.empty(end - begin, dtype=np.int64)
        exceptions = out[:first.push(*prepared[:3], codes[begin:end], unit, out)].copy()
        room, room_codes = np.empty(3 * (end - begin), dtype=np.int64), np.empty(3 * (end - begin), dtype=np.int64)
        count = doors.push(*prepared, codes[begin:end], np.arange(begin, end, dtype=np.int64), exceptions, unit,
                           room, room_codes)
        kept.extend(room[:count].tolist())
    room, room_codes = np.empty(2 * series, dtype=np.int64), np.empty(2 * series, dtype=np.int64)
    kept.extend(room[:doors.finish(room, room_codes)].tolist())
    frame = pd.DataFrame({"Timestamp": timestamps, "Value": values, "Quality": qualities})
    expected = []
    for code in range(series):
        rows_of_series = frame[codes == code]
        expected.extend(compress_frame(rows_of_series, method="dead-band+swinging-door", variant=variant,
                                       **staged_of(code)).index.tolist())
    assert sorted(kept) == sorted(expected)


def test_a_trail_at_its_limit_ends_the_segment_and_leaves_with_the_end():
    """Readings alternating 0.9 deviations about the held one are no candidates while the corridor stays open:
    the trail grows to its limit (2**16 readings), across chunks, beside a strict series, and ends there as
    swinging_door's reach variant ends it; finish gives the trail's readings back."""
    rows = 70_000
    values = np.r_[0.0, 0.0, 0.9 * np.where(np.arange(rows - 2) % 2, 1.0, -1.0)]
    timestamps = np.arange(rows, dtype=np.int64) * 1000
    codes = np.arange(2 * rows, dtype=np.int64) % 2
    both = np.repeat(timestamps, 2), np.repeat(values, 2), np.full(2 * rows, 192, dtype=np.int64)
    doors = _native.DoorStates()
    for variant in ["reach", "strict"]:
        doors.add(resolved_settings(checked_settings(1.0, 0, float("inf"), variant), 0.0))
    kept, longest = [], 0
    # A cut right after the reading that fills the trail (rows 3 to 2**16 + 2 trail the held row 2).
    edges = sorted({0, *range(9_999, 2 * rows, 9_999), 2 * (2 ** 16 + 2) + 1, 2 * rows})
    for begin, end in zip(edges[:-1], edges[1:]):
        prepared, unit = columns(*(column[begin:end] for column in both))
        room = np.empty(3 * (end - begin) + doors.trailing(), dtype=np.int64)
        room_codes = np.empty_like(room)
        count = doors.push(*prepared, codes[begin:end], np.arange(begin, end, dtype=np.int64), None, unit, room,
                           room_codes)
        kept.extend(room[:count].tolist())
        longest = max(longest, doors.trailing())
    room = np.empty(4 + doors.trailing(), dtype=np.int64)
    kept.extend(room[:doors.finish(room, np.empty_like(room))].tolist())
    assert longest == 2 ** 16
    assert doors.trailing() == 0
    for code, variant in enumerate(["reach", "strict"]):
        expected = 2 * swinging_door(timestamps, values, deviation=1.0, max_time=float("inf"), variant=variant) + code
        assert sorted(position for position in kept if position % 2 == code) == expected.tolist()


def test_no_memory_for_the_trails_refuses_the_reach_series_and_changes_nothing():
    testcapi = pytest.importorskip("_testcapi")
    doors = one_series()
    with pytest.raises(MemoryError):
        testcapi.set_nomemory(0)
        try:
            doors.add((0.5, 0, 10_000, 2))
        finally:
            testcapi.remove_mem_hooks()
    assert len(doors) == 1
    assert doors.push(*chunk_arguments()) == 1
    assert doors.add((0.5, 0, 10_000, 2)) == 1
    arguments = chunk_arguments(codes=(1, 1, 1))
    assert doors.push(*arguments) == 1
    assert (arguments[-2][0], arguments[-1][0]) == (0, 1)

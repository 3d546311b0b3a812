"""Qualities of any kind (text, categories, booleans, integers of any width) are compared for equality: the rows
kept are those of integer codes equal exactly where the qualities are, and the kept rows keep the column as it is."""
import pickle

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from dead_band_tools import Compressor, SwingingDoor, compress_frame, compress_tags, select, swinging_door

pytestmark = pytest.mark.python_layer

LABELS = np.array(["Good", "Bad", "Uncertain"], dtype=object)
LIMITS = {"dead_band": 0.5, "max_time": 20}
DOOR = {"deviation": 0.5, "max_time": 20}
START = 1_766_000_000_000


@pytest.fixture(scope="module")
def readings():
    """Timestamps, values and a pick 0, 1 or 2 of each row's quality; quality changes decide rows here."""
    rng = np.random.default_rng(34)
    rows = 700
    stamps = START + np.cumsum(rng.integers(1, 4, rows)) * 1000
    values = np.round(np.cumsum(rng.normal(0, 0.3, rows)), 1)
    picks = rng.choice(3, rows, p=[0.9, 0.06, 0.04])
    return stamps, values, picks


def python_codes(column):
    """Codes 0, 1, ... by Python equality of the column's elements: the model of comparing qualities."""
    elements = column.to_list() if hasattr(column, "to_list") else list(column.tolist())
    first = {}
    return np.array([first.setdefault(element, len(first)) for element in elements], dtype=np.int64)


def _polars(build):
    def make(picks):
        pl = pytest.importorskip("polars")
        return build(pl, picks)
    return make


KINDS = {
    "object text": lambda p: LABELS[p],
    "numpy unicode": lambda p: LABELS[p].astype(str),
    "string dtype": lambda p: pd.Series(LABELS[p], dtype="string"),
    "pyarrow string dtype": lambda p: pd.Series(LABELS[p], dtype="string[pyarrow]"),
    "arrow string": lambda p: pd.Series(LABELS[p], dtype=pd.ArrowDtype(pa.string())),
    "categorical": lambda p: pd.Series(pd.Categorical(LABELS[p])),
    "categorical, unused categories": lambda p: pd.Series(
        pd.Categorical(LABELS[p], categories=["Uncertain", "Spare", "Good", "Bad"])),
    "categorical array": lambda p: pd.Categorical(LABELS[p]),
    "object integers": lambda p: np.array([192, 0, 64], dtype=object)[p],
    "booleans": lambda p: p == 0,
    "nullable booleans": lambda p: pd.array(p != 1, dtype="boolean"),
    "uint64 beyond int64": lambda p: np.array([2**64 - 1, 2**63, 7], dtype=np.uint64)[p],
    "big-endian uint64": lambda p: np.array([2**64 - 1, 2**63, 7], dtype=">u8")[p],
    "nullable UInt64": lambda p: pd.array(np.array([2**64 - 1, 0, 2**63 + 5], dtype=np.uint64)[p], dtype="UInt64"),
    "int8": lambda p: np.array([-128, 0, 127], dtype=np.int8)[p],
    "polars text": _polars(lambda pl, p: pl.Series(LABELS[p].tolist())),
    "polars categorical": _polars(lambda pl, p: pl.Series(LABELS[p].tolist(), dtype=pl.Categorical)),
}


@pytest.mark.parametrize("kind", KINDS)
def test_qualities_of_any_kind_keep_the_rows_of_codes_equal_where_they_are(readings, kind):
    stamps, values, picks = readings
    qualities = KINDS[kind](picks)
    codes = python_codes(qualities)
    expected = select(stamps, values, codes, **LIMITS)
    # The fixture makes the qualities matter.
    assert len(expected) > len(select(stamps, values, **LIMITS))
    np.testing.assert_array_equal(select(stamps, values, qualities, **LIMITS), expected)
    np.testing.assert_array_equal(swinging_door(stamps, values, qualities, **DOOR),
                                  swinging_door(stamps, values, codes, **DOOR))


# A DataFrame holds no big-endian column.
FRAME_KINDS = [kind for kind in KINDS if not kind.startswith(("polars", "categorical array", "big"))]


@pytest.mark.parametrize("kind", FRAME_KINDS)
@pytest.mark.parametrize("method", ["dead-band", "swinging-door"])
def test_kept_rows_keep_the_quality_column_as_it_is(readings, kind, method):
    stamps, values, picks = readings
    df = pd.DataFrame({"Timestamp": stamps, "Value": values, "Quality": KINDS[kind](picks)})
    extra = DOOR if method == "swinging-door" else LIMITS
    codes = python_codes(df["Quality"])
    expected = (select(stamps, values, codes, **LIMITS) if method == "dead-band"
                else swinging_door(stamps, values, codes, **DOOR))
    kept = compress_frame(df, method=method, **extra)
    pd.testing.assert_frame_equal(kept, df.iloc[expected])


@pytest.mark.parametrize("kind", ["object text", "categorical", "string dtype", "uint64 beyond int64"])
@pytest.mark.parametrize("method", ["dead-band", "dead-band+swinging-door"])
def test_every_tag_with_label_qualities_is_compressed_as_alone(readings, kind, method):
    stamps, values, picks = readings
    tags = np.array(["TIC-101", "FIC-102"], dtype=object)[np.arange(len(stamps)) % 2]
    df = pd.DataFrame({"Tag": pd.Categorical(tags), "Timestamp": stamps, "Value": values,
                       "Quality": KINDS[kind](picks)})
    extra = {**DOOR, "dead_band": 0.2} if method != "dead-band" else LIMITS
    kept = compress_tags(df, method=method, **extra)
    alone = pd.concat([compress_frame(df[df["Tag"] == tag], method=method, **extra) for tag in ("TIC-101", "FIC-102")])
    pd.testing.assert_frame_equal(kept, alone.sort_index())


MISSING_AT_3 = {
    "object None": lambda labels: pd.Series(labels, dtype=object).where(np.arange(8) != 3, None),
    "object NaN": lambda labels: np.where(np.arange(8) == 3, np.nan, labels.astype(object)),
    "string NA": lambda labels: pd.Series(labels, dtype="string").where(np.arange(8) != 3, pd.NA),
    "arrow string null": lambda labels: pd.Series(pa.array([*labels[:3], None, *labels[4:]]),
                                                  dtype=pd.ArrowDtype(pa.string())),
    "categorical NaN": lambda labels: pd.Series(pd.Categorical(labels)).where(np.arange(8) != 3),
    "nullable booleans": lambda labels: pd.array([True, False, True, None, True, True, False, True], dtype="boolean"),
    "nullable UInt64": lambda labels: pd.array([1, 2, 3, None, 1, 1, 1, 1], dtype="UInt64"),
}


@pytest.mark.parametrize("kind", MISSING_AT_3)
def test_a_missing_quality_of_any_kind_is_refused_with_its_row(kind):
    qualities = MISSING_AT_3[kind](LABELS[[0, 0, 1, 0, 0, 2, 0, 0]])
    stamps, values = START + np.arange(8) * 1000, np.zeros(8)
    for call in (lambda: select(stamps, values, qualities), lambda: swinging_door(stamps, values, qualities,
                                                                                   deviation=1),
                 lambda: Compressor().push(stamps, values, qualities),
                 lambda: SwingingDoor(1).push(stamps, values, qualities)):
        with pytest.raises(ValueError, match="qualities hold NA at row 3"):
            call()


def test_float_qualities_are_refused_naming_the_kinds_taken():
    with pytest.raises(TypeError, match="qualities must be integers, got dtype float64 \\(booleans, text and "
                                        "categoricals are taken too"):
        select(np.arange(3), np.zeros(3), np.array([192.0, 0.0, 192.0]))


def test_a_categorical_quality_of_a_tag_table_is_not_read_as_objects():
    df = pd.DataFrame({"Tag": ["a", "b", "a", "b"], "Timestamp": START + np.array([0, 0, 1000, 1000]),
                       "Value": [1.0, 2.0, 1.0, 2.0], "Quality": pd.Categorical(["Good", "Good", "Bad", "Good"])})
    assert compress_tags(df).index.tolist() == [0, 1, 2]


# ---- streaming: codes that stay the same from chunk to chunk ----

def chunk_cuts(rows, seed):
    rng = np.random.default_rng(seed)
    return [0, *sorted(rng.integers(0, rows, 6).tolist()), rows]


def chunk_categorical(labels):
    """A categorical over only the chunk's labels, in reverse order of appearance: its codes differ from chunk to
    chunk where the labels do not."""
    return pd.Categorical(labels, categories=list(dict.fromkeys(labels))[::-1])


@pytest.mark.parametrize("make", [lambda labels: labels, chunk_categorical, lambda labels: pd.array(labels,
                                                                                                   dtype="string")],
                         ids=["object text", "categorical per chunk", "string dtype"])
@pytest.mark.parametrize("seed", range(3))
def test_chunks_of_label_qualities_keep_what_one_call_keeps(readings, make, seed):
    stamps, values, picks = readings
    labels = LABELS[picks]
    codes = python_codes(labels)
    compressor, door = Compressor(**LIMITS), SwingingDoor(**DOOR)
    kept, door_kept = [], []
    cuts = chunk_cuts(len(stamps), seed)
    for number, (begin, end) in enumerate(zip(cuts[:-1], cuts[1:])):
        if number == 2:
            compressor, door = pickle.loads(pickle.dumps(compressor)), pickle.loads(pickle.dumps(door))
        chunk = make(labels[begin:end])
        kept.extend((compressor.push(stamps[begin:end], values[begin:end], chunk) + begin).tolist())
        door_kept.extend(door.push(stamps[begin:end], values[begin:end], chunk).tolist())
    door_kept.extend(door.finish().tolist())
    assert kept == select(stamps, values, codes, **LIMITS).tolist()
    assert door_kept == swinging_door(stamps, values, codes, **DOOR).tolist()
    assert compressor.last[2] == labels[kept[-1]]
    assert door.last[2] in set(LABELS)


def test_integer_chunks_after_label_chunks_are_compared_by_equality():
    compressor = Compressor(max_time=np.inf)
    stamps = START + np.arange(3) * 1000
    assert compressor.push(stamps, np.zeros(3), np.array([192, 192, 0], dtype=object)).tolist() == [0, 2]
    # 0 equals the carried 0; 192 does not.
    assert compressor.push(stamps + 3000, np.zeros(3), np.array([0, 192, 192], dtype=np.int16)).tolist() == [1]
    assert compressor.last[2] == 192


@pytest.mark.parametrize("make", [lambda: Compressor(), lambda: SwingingDoor(1)], ids=["Compressor", "SwingingDoor"])
@pytest.mark.parametrize(("first", "then", "message"), [
    (np.array([192, 0]), np.array(["Good", "Bad"], dtype=object), "has compared integer qualities so far"),
    (np.array(["Good", "Bad"], dtype=object), None, "qualities so far: push"),
])
def test_a_series_does_not_switch_to_labels_it_cannot_compare(make, first, then, message):
    stream = make()
    stamps = START + np.arange(2) * 1000
    stream.push(stamps, np.zeros(2), first)
    with pytest.raises(ValueError, match=message):
        stream.push(stamps + 2000, np.zeros(2), then)
    stream.reset()
    assert stream.push(stamps, np.zeros(2), np.array(["Good", "Bad"], dtype=object)).tolist()[:1] == [0]


def test_a_failing_chunk_adds_no_label():
    compressor = Compressor()
    compressor.push(np.array([START]), np.zeros(1), np.array(["Good"], dtype=object))
    with pytest.raises(ValueError, match="timestamps hold NaN at row 1"):
        compressor.push(np.array([START + 1000.0, np.nan]), np.zeros(2), np.array(["Bad", "Worse"], dtype=object))
    assert compressor.__getstate__()["quality_labels"] == ["Good"]


LABELLED_STATE = {"dead_band": 0.5, "min_time": 0, "max_time": 3600, "last": (1000, 2.0, 1),
                  "quality_labels": ["Good", "Bad"]}


@pytest.mark.parametrize(("change", "error", "message"), [
    ({"quality_labels": "Good"}, TypeError, "quality_labels must be None or a list, not str"),
    ({"quality_labels": ["Good", "Good"]}, ValueError, "quality_labels holds a label twice"),
    ({"quality_labels": [["Good"]]}, TypeError, "quality_labels must be hashable"),
    ({"last": (1000, 2.0, 2)}, ValueError, "last quality 2 is the code of none of the 2 quality labels"),
    ({"last": (1000, 2.0, -1)}, ValueError, "last quality -1 is the code of none"),
])
def test_a_labelled_state_is_checked(change, error, message):
    with pytest.raises(error, match=message):
        Compressor().__setstate__({**LABELLED_STATE, **change})


def test_a_labelled_door_state_is_checked():
    door = SwingingDoor(1)
    door.push(START + np.arange(3) * 1000, np.array([0.0, 5.0, 0.0]), np.array(["Good", "Bad", "Good"], dtype=object))
    state = door.__getstate__()
    assert door.last[2] == "Good" and pickle.loads(pickle.dumps(door)).last == door.last
    with pytest.raises(ValueError, match="anchor quality 0 is the code of none of the 0 quality labels"):
        SwingingDoor(1).__setstate__({**state, "quality_labels": []})
    with pytest.raises(ValueError, match="quality labels for a series without qualities"):
        SwingingDoor(1).__setstate__({**state, "with_qualities": False})


def test_a_state_without_labels_is_one_of_integer_qualities():
    compressor = Compressor()
    compressor.__setstate__({key: LABELLED_STATE[key] for key in ("dead_band", "min_time", "max_time", "last")})
    assert compressor.last == (1000, 2.0, 1)
    with pytest.raises(ValueError, match="has compared integer qualities so far"):
        compressor.push(np.array([2000]), np.zeros(1), np.array(["Good"], dtype=object))

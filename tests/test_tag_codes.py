"""Tag codes of the command line's compression by tag: codes 0, 1, ... in
order of first appearance, the same from chunk to chunk, whatever the tags'
bytes and the Arrow type that holds them; the native coder refuses buffers
it would read past."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import _native, compress_tags
from dead_band_tools._frames import _tag_codes
from dead_band_tools._tag_codes import TextTagCoder
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.tag_coding import TagCodes, coded_ahead
from support.rewriting import refused_while_rewritten


def model_codes(chunks):
    """Per chunk, each row's code and the tags first met in it, by a dict."""
    codes, result = {}, []
    for chunk in chunks:
        new = [tag for tag in dict.fromkeys(chunk) if tag not in codes]
        for tag in new:
            codes[tag] = len(codes)
        result.append(([codes[tag] for tag in chunk], new))
    return result


def coded(chunks, kind):
    tags = TagCodes()
    found = []
    for chunk in chunks:
        row_codes, new = tags.encode(pa.array(chunk, kind))
        found.append((row_codes.tolist(), new))
    return found, tags


# Tags that share their first twelve bytes (what a slot holds) or differ
# only in their length, bytes past the twelfth, empty ones and NULs.
TRICKY = ["", "a", "a\x00", "\x00", "PLANT1.UNIT3.TEMP", "PLANT1.UNIT3.PRES", "PLANT1.UNIT3", "PLANT1.UNIT3.",
          "PLANT1.UNIT", "12345678", "123456789", "éè", "é" * 40, "é" * 41]


@pytest.mark.parametrize("kind", [pa.string(), pa.large_string()])
@pytest.mark.parametrize("chunks", [
    pytest.param([TRICKY, TRICKY[::-1]], id="tricky bytes"),
    pytest.param([["x"] * 5 + ["y"] * 3 + ["x"], ["y", "y", "z"]], id="runs"),
    pytest.param([[], ["only"], []], id="empty chunks"),
])
def test_codes_follow_first_appearance_across_chunks(chunks, kind):
    found, tags = coded(chunks, kind)
    assert found == model_codes(chunks)
    assert tags.codes == {tag: code for code, tag in enumerate(dict.fromkeys(t for c in chunks for t in c))}


@settings(max_examples=60, deadline=None)
@given(st.lists(st.lists(st.sampled_from(TRICKY + [f"tag{i}" for i in range(40)]), max_size=300), max_size=5))
def test_random_chunks_match_the_model(chunks):
    assert coded(chunks, pa.string())[0] == model_codes(chunks)


def tag_chunk(tags):
    rows = 0 if tags is None else len(tags)
    return Chunk(raw=None, rows=rows, timestamps=np.zeros(rows, dtype=np.int64), values=np.zeros(rows),
                 qualities=None, tags=None if tags is None else pa.array(tags, pa.string()))


@settings(max_examples=30, deadline=None)
@given(st.lists(st.lists(st.sampled_from(TRICKY + [f"tag{i}" for i in range(40)]), max_size=300), max_size=6))
def test_tags_coded_ahead_are_those_of_one_coder_in_file_order(chunks):
    found = [(coded[0].tolist(), coded[1]) for _, coded in coded_ahead(tag_chunk(tags) for tags in chunks)]
    assert found == model_codes(chunks)


class ReadFailure(Exception):
    pass


def failing_after(chunks, error):
    yield from chunks
    raise error


@pytest.mark.parametrize("where", ["reading", "coding"])
def test_a_failure_ahead_comes_after_the_chunks_before_it(where):
    # The chunk before a failure is handed over first, as without the
    # coding thread; a chunk that cannot be coded fails when it is due.
    good = [tag_chunk(["a", "b"]), tag_chunk(["b", "c"])]
    if where == "reading":
        chunks = failing_after(good, ReadFailure("line 9"))
        expected = ReadFailure
    else:
        bad = Chunk(raw=None, rows=1, timestamps=np.zeros(1, dtype=np.int64), values=np.zeros(1), qualities=None,
                    tags=pa.array([1.5]))
        chunks = iter([*good, bad, tag_chunk(["d"])])
        expected = TypeError
    handed = []
    with pytest.raises(expected):
        for _, coded in coded_ahead(chunks):
            handed.append(coded[0].tolist())
    assert handed == [[0, 1], [1, 2]]


def test_chunks_without_tags_are_handed_over_uncoded():
    assert [coded for _, coded in coded_ahead([tag_chunk(None), tag_chunk(None)])] == [None, None]


def test_many_tags_grow_the_table_and_keep_their_codes():
    rng = np.random.default_rng(3)
    names = [f"site{i % 7}/unit{i}/{'x' * (i % 20)}" for i in range(30_000)]
    chunks = [[names[i] for i in rng.integers(0, len(names), 20_000)] for _ in range(4)]
    assert coded(chunks, pa.string())[0] == model_codes(chunks)


def test_slices_binary_and_other_types():
    whole = pa.array(["a", "b", "a", "c", "b", "d"])
    tags = TagCodes()
    assert tags.encode(whole.slice(2, 3))[0].tolist() == [0, 1, 2]
    assert tags.encode(whole.slice(4))[0].tolist() == [2, 3]
    binary = TagCodes()
    assert binary.encode(pa.array([b"\xff", b"", b"\xff"]))[1] == [b"\xff", b""]
    numbers = TagCodes()
    assert numbers.encode(pa.array([7, 3, 7]))[0].tolist() == [0, 1, 0]
    assert numbers.encode(pa.array([3, 9]))[0].tolist() == [1, 2]


def dictionary_chunk(chunk, entries, index_type, rng):
    """`chunk` as a dictionary array over `entries` (each of the chunk's tags
    among them, in shuffled order, with tags no row names and repeated
    entries), sliced off a larger array so that it has an offset."""
    dictionary = list(entries) + list(dict.fromkeys(chunk)) + ["pad"]
    dictionary += dictionary[: len(dictionary) // 3]
    order = rng.permutation(len(dictionary))
    dictionary = [dictionary[i] for i in order]
    first = {tag: position for position, tag in reversed(list(enumerate(dictionary)))}
    indices = [first[tag] for tag in chunk]
    padded = pa.DictionaryArray.from_arrays(pa.array([0] + indices + [0], index_type), pa.array(dictionary))
    return padded.slice(1, len(chunk))


@pytest.mark.parametrize("index_type", [pa.int8(), pa.int16(), pa.int32(), pa.int64()])
@settings(max_examples=40, deadline=None)
@given(chunks=st.lists(st.lists(st.sampled_from(TRICKY + [f"tag{i}" for i in range(40)]), max_size=300),
                       max_size=5),
       unused=st.lists(st.sampled_from(TRICKY + ["never", "seen"]), max_size=8), seed=st.integers(0, 2**32 - 1))
def test_dictionary_chunks_are_coded_as_their_tags_are(index_type, chunks, unused, seed):
    rng = np.random.default_rng(seed)
    tags = TagCodes()
    found = []
    for chunk in chunks:
        row_codes, new = tags.encode(dictionary_chunk(chunk, unused, index_type, rng))
        found.append((row_codes.tolist(), new))
    assert found == model_codes(chunks)


def found_then_completed(chunks, finds_first):
    """Each chunk's codes and new tags by find and complete: with
    `finds_first`, every chunk looked up before any is completed (as threads
    ahead may), else each looked up just before it is completed."""
    coder = TextTagCoder()
    arrays = [pa.array(chunk, pa.string()) for chunk in chunks]
    if finds_first:
        found = [coder.find(array) for array in arrays]
        completed = [coder.complete(array, hit) for array, hit in zip(arrays, found)]
    else:
        completed = [coder.complete(array, coder.find(array)) for array in arrays]
    return [(codes.tolist(), new) for codes, new in completed], len(coder)


@pytest.mark.parametrize("finds_first", [True, False], ids=["every find first", "find then complete"])
@settings(max_examples=40, deadline=None)
@given(chunks=st.lists(st.lists(st.sampled_from(TRICKY + [f"tag{i}" for i in range(40)]), max_size=300),
                       max_size=5))
def test_tags_found_then_completed_are_coded_as_code_codes_them(finds_first, chunks):
    found, tags = found_then_completed(chunks, finds_first)
    assert found == model_codes(chunks)
    assert tags == len({tag for chunk in chunks for tag in chunk})


def test_finds_on_many_threads_beside_the_coding_give_the_serial_codes():
    # Large chunks, so that the look-ups of later chunks overlap the coding
    # of earlier ones (each call runs without the interpreter lock).
    rng = np.random.default_rng(8)
    names = [f"unit{i}/{'x' * (i % 9)}" for i in range(20_000)]
    chunks = [[names[i] for i in rng.integers(0, (k + 1) * 3_000, 50_000)] for k in range(6)]
    arrays = [pa.array(chunk, pa.string()) for chunk in chunks]
    coder = TextTagCoder()
    with ThreadPoolExecutor(4) as pool:
        found = [pool.submit(coder.find, array) for array in arrays]
        completed = [coder.complete(array, hit.result()) for array, hit in zip(arrays, found)]
    assert [(codes.tolist(), new) for codes, new in completed] == model_codes(chunks)


@pytest.mark.parametrize("call", ["find", "code_missing"])
def test_find_and_code_missing_check_what_code_checks(call):
    offsets, data = buffers(["a", "b", "c"])
    coder = _native.TagCoder()
    room = [np.empty(4, np.int64)] * (1 if call == "find" else 2)
    with pytest.raises(ValueError, match="offset 4 at 1 does not follow 0 within 3 bytes"):
        getattr(coder, call)(np.array([0, 4], np.int32), b"abc", *room)
    short = [np.empty(2, np.int64)] * len(room)
    with pytest.raises(ValueError, match="room for the 3 rows"):
        getattr(coder, call)(offsets, data, *short)
    assert len(coder) == 0


@pytest.mark.parametrize("indices, message", [
    (np.array([0, 3], np.int32), "index 3 at row 1 names no entry of the dictionary's 3"),
    (np.array([-1], np.int64), "index -1 at row 0 names no entry"),
])
def test_dictionary_indices_outside_the_dictionary_are_refused(indices, message):
    offsets, data = buffers(["a", "b", "c"])
    coder = _native.TagCoder()
    room = np.empty(4, np.int64)
    with pytest.raises(ValueError, match=message):
        coder.code_entries(indices, offsets, data, room, room.copy())
    with pytest.raises(TypeError, match="int32 or int64"):
        coder.code_entries(indices.astype(np.int16), offsets, data, room, room.copy())
    assert len(coder) == 0
    assert coder.code_entries(np.array([2, 2, 0], np.int32), offsets, data, room, room.copy()) == 2
    assert room[:3].tolist() == [0, 0, 1]


def buffers(strings):
    array = pa.array(strings)
    return np.frombuffer(array.buffers()[1], dtype=np.int32, count=len(array) + 1), array.buffers()[2]


@pytest.mark.parametrize("offsets, data, error, message", [
    (np.array([0, 2, 1], np.int32), b"abc", ValueError, "offset 1 at 2 does not follow 2"),
    (np.array([0, 4], np.int32), b"abc", ValueError, "offset 4 at 1 does not follow 0 within 3 bytes"),
    (np.array([-1, 1], np.int64), b"abc", ValueError, "offset -1 at 0 is negative"),
    (np.array([5], np.int32), b"abc", ValueError, "offset 5 at 0 lies past 3 bytes"),
    (np.array([], np.int32), b"", ValueError, "one more item than there are rows"),
    (np.array([0, 1], np.float64), b"a", TypeError, "int32 or int64"),
    (np.array([0, 1], np.uint32), b"a", TypeError, "int32 or int64"),
    (np.array([[0, 1]], np.int32), b"a", TypeError, "int32 or int64"),
])
def test_offsets_that_leave_the_data_are_refused(offsets, data, error, message):
    coder = _native.TagCoder()
    room = np.empty(4, np.int64)
    with pytest.raises(error, match=message):
        coder.code(offsets, data, room, room.copy())
    assert len(coder) == 0


def test_output_arrays_need_room_for_every_row():
    offsets, data = buffers(["a", "b", "c"])
    coder = _native.TagCoder()
    with pytest.raises(ValueError, match="room for the 3 rows"):
        coder.code(offsets, data, np.empty(2, np.int64), np.empty(3, np.int64))
    codes, first = np.empty(3, np.int64), np.empty(3, np.int64)
    assert coder.code(offsets, data, codes, first) == 3
    assert codes.tolist() == [0, 1, 2] and first.tolist() == [0, 1, 2] and len(coder) == 3


def arrow_text_series(chunks, kind):
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(chunks, kind)))


@pytest.mark.parametrize("make", [
    pytest.param(lambda tags: pd.Series(tags, dtype=pd.StringDtype("pyarrow")), id="string[pyarrow]"),
    pytest.param(lambda tags: arrow_text_series([tags[:3], [], tags[3:]], pa.string()), id="arrow string, chunks"),
    pytest.param(lambda tags: arrow_text_series([tags], pa.large_string()), id="arrow large_string"),
])
@pytest.mark.parametrize("tags", [
    pytest.param(TRICKY + TRICKY[::2], id="tricky"),
    pytest.param(["b", "a", None, "b", None], id="missing tags"),
])
def test_table_tags_are_coded_as_factorize_codes_them(make, tags):
    # A dict model, not pd.factorize: pandas 2.2 takes "a" and "a\x00" for one tag.
    present = [tag for tag in tags if tag is not None]
    [(expected, found)] = model_codes([present])
    codes_of = dict(zip(present, expected))
    codes, uniques = _tag_codes(make(tags))
    assert codes.tolist() == [len(found) if tag is None else codes_of[tag] for tag in tags]
    assert uniques[:len(found)] == found
    assert len(uniques) == len(found) + (None in tags)


def test_compress_tags_keeps_the_same_rows_for_text_and_object_tags():
    rng = np.random.default_rng(8)
    rows = 5_000
    frame = pd.DataFrame({
        "Tag": rng.choice(np.array(["PLANT1.UNIT3.TEMP", "PLANT1.UNIT3.PRES", "b", ""], dtype=object), rows),
        "Timestamp": pd.to_datetime(np.arange(rows) * 1000, unit="ms"),
        "Value": np.round(np.cumsum(rng.normal(0, 0.3, rows)), 1),
        "Quality": np.full(rows, 192),
    })
    expected = compress_tags(frame.astype({"Tag": object}), dead_band=0.5)
    got = compress_tags(frame.astype({"Tag": pd.StringDtype("pyarrow")}), dead_band=0.5)
    assert got.index.tolist() == expected.index.tolist()


@pytest.mark.parametrize("call", ["code", "find", "code_entries"])
def test_offsets_and_indices_rewritten_while_coding_are_refused(testing, call):
    # The last offset (or index) is checked under the lock and rewritten past
    # the column once the table codes without it: it is refused as it is read.
    rows = 3_000_000
    data = (np.random.default_rng(9).integers(0, 26, 4 * rows, dtype=np.uint8) + ord("a")).tobytes()
    offsets = np.arange(0, 4 * rows + 1, 4, dtype=np.int64)
    codes, first_rows = np.zeros(rows, np.int64), np.zeros(rows, np.int64)
    coder = _native.TagCoder()
    if call == "code_entries":
        target = np.arange(rows, dtype=np.int64)[::-1].copy()
        arguments = (target, offsets, data, codes, first_rows)
    else:
        target = offsets
        arguments = (offsets, data, codes, first_rows)[:3 if call == "find" else 4]
    if call == "find":
        coder.code(offsets[:1001], data, codes, first_rows)
    refused_while_rewritten(testing, target, target.nbytes - 8, np.int64(2**40).tobytes(),
                            lambda: getattr(coder, call)(*arguments), ValueError, "changed while the tags were coded")

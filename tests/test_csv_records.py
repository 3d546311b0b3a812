"""The native CSV record scanner: where records end and how many fields they
have, as pyarrow's reader sees them, on whole texts and on texts cut
anywhere for streaming."""
import io
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dead_band_tools import _native
from support.csv_records import reference_records
from support.rewriting import refused_while_rewritten


def native_records(text, separator=b",", quote=b'"', *, at_end=True, capacity=None):
    capacity = len(text) + 1 if capacity is None else capacity
    ends = np.zeros(capacity, dtype=np.int64)
    fields = np.zeros(capacity, dtype=np.int64)
    records, consumed, line_breaks = _native.scan_csv_records(text, ends, fields, separator, quote, at_end)
    assert consumed == (ends[records - 1] if records else 0)
    done = bytes(text[:consumed])
    assert line_breaks == done.count(b"\n") + done.count(b"\r") - done.count(b"\r\n")
    return list(zip(ends[:records].tolist(), fields[:records].tolist()))


# A table of fields written as CSV in every way the rules allow: quoted or
# not, with separators, quotes and line breaks inside quoted values, and any
# line ending, the last one possibly missing.
FIELD_TEXT = st.text(alphabet=st.sampled_from(list("ab ,;\"\r\n\t")), max_size=6)
ENDINGS = st.sampled_from([b"\n", b"\r\n", b"\r"])


@st.composite
def csv_tables(draw):
    separator = draw(st.sampled_from([b",", b";", b"\t"]))
    columns = draw(st.integers(1, 4))
    rows = draw(st.lists(st.lists(FIELD_TEXT, min_size=columns, max_size=columns), min_size=1, max_size=6))
    text, ends = b"", []
    for number, row in enumerate(rows):
        fields = []
        for field in row:
            raw = field.encode()
            must_quote = (separator in raw or any(c in raw for c in (b'"', b"\r", b"\n"))
                          or (columns == 1 and raw == b""))
            fields.append(b'"' + raw.replace(b'"', b'""') + b'"' if must_quote or draw(st.booleans()) else raw)
        last = number == len(rows) - 1
        ending = b"" if last and draw(st.booleans()) else draw(ENDINGS)
        text += separator.join(fields) + ending
        ends.append(len(text))
    return separator, columns, rows, text, ends


@settings(max_examples=300, deadline=None)
@given(csv_tables())
def test_the_reference_finds_the_records_that_pyarrow_parses(table):
    separator, columns, rows, text, ends = table
    assert reference_records(text, separator) == [(end, columns) for end in ends]
    parsed = pacsv.read_csv(
        pa.py_buffer(text),
        read_options=pacsv.ReadOptions(column_names=[f"f{i}" for i in range(columns)]),
        parse_options=pacsv.ParseOptions(delimiter=separator.decode(), newlines_in_values=True,
                                         ignore_empty_lines=False),
        convert_options=pacsv.ConvertOptions(column_types={f"f{i}": pa.string() for i in range(columns)},
                                             strings_can_be_null=False, quoted_strings_can_be_null=False))
    assert [list(row.values()) for row in parsed.to_pylist()] == rows


NOISY = st.binary(max_size=80) | st.lists(st.sampled_from([b",", b'"', b"\r", b"\n", b"a", b'""', b"\r\n"]),
                                          max_size=40).map(b"".join)


@settings(max_examples=500, deadline=None)
@given(NOISY, st.booleans(), st.sampled_from([(b",", b'"'), (b";", b"'"), (b"\t", b'"')]))
def test_native_scan_equals_the_reference(text, at_end, dialect):
    assert native_records(text, *dialect, at_end=at_end) == reference_records(text, *dialect, at_end=at_end)


@settings(max_examples=300, deadline=None)
@given(NOISY, st.data())
def test_a_text_cut_anywhere_gives_the_records_of_the_whole(text, data):
    """Streaming: the unfinished record of one block is scanned again with the next."""
    cut = data.draw(st.integers(0, len(text)))
    capacity = data.draw(st.integers(1, 4))
    found, done, block_end = [], 0, cut
    while True:
        at_end = block_end == len(text)
        part = native_records(text[done:block_end], at_end=at_end, capacity=capacity)
        found += [(done + end, fields) for end, fields in part]
        if part:
            done += part[-1][0]
        elif at_end:
            break
        else:
            block_end = len(text)
    assert found == reference_records(text)


# Long texts, read 64 bytes at a time where the processor allows: records,
# quoted parts and CRLFs that cross those windows, quotes inside unquoted
# fields (which the windows leave to the byte-at-a-time scan), and scans that
# stop at a capacity or a cut anywhere in a window.
LONG_PIECES = [b"2024-01-01T00:00:00Z", b"12.5", b"192", b",", b",", b"\n", b"\r\n", b"\r", b'"a,b"', b'"x\ny"',
               b'""', b'"q""r"', b'a"b', b'"c"d', b"\t", b";"]
LONG = st.lists(st.sampled_from(LONG_PIECES), min_size=20, max_size=160).map(b"".join)


@settings(max_examples=300, deadline=None)
@given(LONG, st.booleans(), st.sampled_from([(b",", b'"'), (b";", b'"'), (b"\t", b"'")]), st.data())
def test_long_texts_scanned_at_once_or_in_steps_equal_the_reference(text, at_end, dialect, data):
    expected = reference_records(text, *dialect, at_end=at_end)
    assert native_records(text, *dialect, at_end=at_end) == expected
    capacity = data.draw(st.integers(1, 5))
    found, done = [], 0
    while True:
        part = native_records(text[done:], *dialect, at_end=at_end, capacity=capacity)
        if not part:
            break
        found += [(done + end, fields) for end, fields in part]
        done += part[-1][0]
    assert found == expected


def windows_case(prefix, rest):
    """A text whose first record is `prefix` padded to 63 bytes, so that what
    follows it starts at the last byte of a 64-byte window."""
    return prefix + b"x" * (63 - len(prefix)) + rest


LONG_CASES = [
    ("crlf-across-a-window", windows_case(b"a,", b"\r\nb,c\n" + b"d\n" * 40)),
    ("lone-cr-at-a-window-end", windows_case(b"a,", b"\rb,c\n" + b"d\n" * 40)),
    ("quote-opening-at-a-window-end", windows_case(b"a,", b'\n"b\nc",d\n' + b"e\n" * 40)),
    ("quoted-part-over-three-windows", b'"' + b"a,\n" * 60 + b'",b\n' + b"c\n" * 40),
    ("quote-inside-a-field-then-plain-records", b'ab"c,d\n' + b"e,f\n" * 40),
    ("quotes-inside-two-fields", b'ab"c\nd,e\nf"g\n' + b"h\n" * 40),
    ("closing-quote-then-text-then-quote", b'"a"b"c,d\n' + b"e\n" * 40),
    ("doubled-quotes-across-a-window", windows_case(b'"', b'""",z\n' + b"e\n" * 40)),
    ("record-longer-than-a-window", b"a," * 100 + b"\n" + b"b\n" * 40),
]


@pytest.mark.parametrize("text", [case[1] for case in LONG_CASES], ids=[case[0] for case in LONG_CASES])
def test_records_across_windows(text):
    expected = reference_records(text)
    assert native_records(text) == expected
    for capacity in (1, 2, 3):
        assert native_records(text, capacity=capacity) == expected[:capacity]
    assert native_records(text, at_end=False) == expected


CASES = [
    # id, text, at end, records
    ("lf-crlf-cr", b"a,b\nc\r\nd,e,f\rg", True, [(4, 2), (7, 1), (13, 3), (14, 1)]),
    ("cr-at-the-cut-waits-for-lf", b"a\r", False, []),
    ("cr-at-the-end-of-input", b"a\r", True, [(2, 1)]),
    ("quoted-separator-and-line-breaks", b'"a,\r\nb",c\n', True, [(10, 2)]),
    ("doubled-quotes", b'"a""b""",c\n', True, [(11, 2)]),
    ("text-after-a-closing-quote", b'"a"b,c\n', True, [(7, 2)]),
    ("quote-inside-an-unquoted-field", b'a"b,c\nd\n', True, [(6, 2), (8, 1)]),
    ("unclosed-quote-at-the-end", b'a\n"b\nc', True, [(2, 1)]),
    ("empty-lines", b"\n\r\n\r", True, [(1, 1), (3, 1), (4, 1)]),
    ("last-record-without-an-ending-before-the-end", b"a\nb", False, [(2, 1)]),
    ("separator-at-the-end", b"a,", True, [(2, 2)]),
    ("empty", b"", True, []),
]


@pytest.mark.parametrize("text, at_end, records", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_records_of_known_texts(text, at_end, records):
    assert native_records(text, at_end=at_end) == records
    assert reference_records(text, at_end=at_end) == records


def test_capacity_stops_the_scan_after_whole_records():
    assert native_records(b"a\nb\nc\n", capacity=2) == [(2, 1), (4, 1)]
    assert native_records(b"a\nb\n", capacity=0) == []


def test_the_text_may_be_any_contiguous_buffer():
    text = bytearray(b"x;y\nz")
    ends = np.zeros(4, dtype=np.int64)
    fields = np.zeros(4, dtype=np.int64)
    assert _native.scan_csv_records(memoryview(text)[2:], ends, fields, b";", b"'", True) == (2, 3, 1)
    assert ends[:2].tolist() == [2, 3] and fields[:2].tolist() == [1, 1]


@pytest.mark.parametrize("arguments, error", [
    ((b"a", np.zeros(2, np.int64), np.zeros(3, np.int64), b",", b'"', True), "same length"),
    ((b"a", np.zeros(2, np.float64), np.zeros(2, np.int64), b",", b'"', True), "dtype mismatch"),
    ((b"a", np.zeros(2, np.int64), np.zeros(2, np.int64), b",,", b'"', True), "one byte"),
    ((b"a", np.zeros(2, np.int64), np.zeros(2, np.int64), b",", b",", True), "separator and the quote"),
    ((b"a", np.zeros(2, np.int64), np.zeros(2, np.int64), b"\n", b'"', True), "line ending"),
    ((b"a", np.zeros(4, np.int64)[::2], np.zeros(2, np.int64), b",", b'"', True), "contiguous"),
])
def test_bad_arguments_raise(arguments, error):
    with pytest.raises((TypeError, ValueError, BufferError), match=error):
        _native.scan_csv_records(*arguments)


def test_output_arrays_must_be_writable():
    ends = np.zeros(2, np.int64)
    ends.setflags(write=False)
    with pytest.raises((TypeError, ValueError, BufferError)):
        _native.scan_csv_records(b"a\n", ends, np.zeros(2, np.int64), b",", b'"', True)


class Trickle(io.BytesIO):
    """A stream that gives at most `size` bytes a read, as a slow pipe does."""

    def __init__(self, data, size):
        super().__init__(data)
        self.size = size

    def read1(self, size=-1):
        return super().read1(min(size, self.size) if size >= 0 else self.size)


@settings(max_examples=200, deadline=None)
@given(csv_tables(), st.integers(1, 9))
def test_the_command_line_reader_finds_every_record_whatever_the_reads(table, read_size):
    """Reads of a few bytes cut records, quoted values and CRLFs anywhere: the
    blocks still hold every record after the header once, byte for byte."""
    from dead_band_tools.cli import csv_records

    separator, columns, rows, text, ends = table
    header = separator.join(f"c{i}".encode() for i in range(columns)) + b"\r\n"
    dialect = csv_records.Dialect(separator.decode())
    reader = csv_records.CsvRecords(Trickle(header + text, read_size), "test.csv", dialect, 1 << 20)
    assert reader.read_header() == [f"c{i}" for i in range(columns)]
    blocks = list(reader.blocks())
    assert b"".join(bytes(block.data) for block in blocks) == text
    found = [block.first_row + len(block.ends) for block in blocks]
    assert found[-1] == len(rows)
    offset, record_ends = 0, []
    for block in blocks:
        record_ends += (block.ends + offset).tolist()
        offset += block.size
    assert record_ends == ends
    assert [block.first_line for block in blocks][0] == 2


@settings(max_examples=60, deadline=None)
@given(csv_tables(), st.integers(8, 40), st.integers(1, 24))
def test_a_regular_file_read_block_by_block_at_its_offsets_gives_every_record(tmp_path_factory, table, read_size,
                                                                             headroom):
    """Blocks read ahead at their offsets, with the rest of the block before
    put in front of the next one (or copied when it is longer than the room
    left for it), give the records a sequential read gives."""
    from dead_band_tools.cli import csv_records, tuning

    separator, columns, rows, text, ends = table
    header = separator.join(f"c{i}".encode() for i in range(columns)) + b"\n"
    path = tmp_path_factory.mktemp("blocks") / "in.csv"
    path.write_bytes(header + text)
    dialect = csv_records.Dialect(separator.decode())
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tuning, "READ_SIZE", read_size)
        patch.setattr(tuning, "READ_HEADROOM", headroom)
        with open(path, "rb", buffering=0) as handle:
            reader = csv_records.CsvRecords(handle, "in.csv", dialect, 1 << 20)
            assert reader.file_blocks is not None
            try:
                reader.read_header()
                blocks = list(reader.blocks())
                assert reader.bytes_read() == len(header) + len(text)
            finally:
                reader.close()
    assert b"".join(bytes(block.data) for block in blocks) == text
    offset, record_ends = 0, []
    for block in blocks:
        record_ends += (block.ends + offset).tolist()
        offset += block.size
    assert record_ends == ends


def test_a_file_that_grows_after_its_end_was_read_is_read_on(tmp_path, monkeypatch):
    from dead_band_tools.cli import csv_records, tuning

    monkeypatch.setattr(tuning, "READ_SIZE", 16)
    path = tmp_path / "growing.csv"
    path.write_bytes(b"a,b\n" * 10)
    with open(path, "rb", buffering=0) as handle:
        blocks = csv_records.FileBlocks(handle)
        try:
            read, rest = [], memoryview(b"")
            while True:
                text, count = blocks.next_text(rest)
                if count < 16:
                    break
                read.append(bytes(memoryview(text)))
            read.append(bytes(memoryview(text)))
            with open(path, "ab") as appending:
                appending.write(b"c,d\n" * 10)
            while count:
                text, count = blocks.next_text(memoryview(b""))
                read.append(bytes(memoryview(text)))
        finally:
            blocks.close()
    assert b"".join(read) == b"a,b\n" * 10 + b"c,d\n" * 10
    assert blocks.offset == 80


def test_only_unbuffered_regular_files_are_read_at_offsets(tmp_path):
    from dead_band_tools.cli.csv_records import FileBlocks

    path = tmp_path / "in.csv"
    path.write_bytes(b"a\n")
    with open(path, "rb", buffering=0) as raw, open(path, "rb") as buffered:
        assert FileBlocks.usable(raw)
        assert not FileBlocks.usable(buffered)
    read_end, write_end = os.pipe()
    with os.fdopen(read_end, "rb", buffering=0) as pipe, os.fdopen(write_end, "wb"):
        assert not FileBlocks.usable(pipe)
    assert not FileBlocks.usable(io.BytesIO(b"a\n"))


# A run that stops reading early (an error in the first block, Ctrl-C)
# leaves the read-ahead thread going; the interpreter then exits at once.
# Python 3.11 ends a daemon thread that comes back from native code while it
# exits by unwinding it, which inside the scan ended the process with
# std::terminate (exit status 134) instead of the run's own.
LEFT_EARLY = """
import io
import subprocess
import sys
from dead_band_tools.cli.csv_records import CsvRecords, Dialect
from dead_band_tools.cli.ahead import ReadAhead

text = b"Timestamp,Value,Quality\\n" + b"2024-01-01T00:00:00Z,1.5,192\\n" * 3_000_000
records = CsvRecords(io.BytesIO(text), "big.csv", Dialect(), 1 << 24)
records.read_header()
with ReadAhead(records.blocks(), lambda block: block.rows, records.gate.close) as ahead:
    for block, rows in ahead:
        break
"""


def test_leaving_the_read_ahead_early_ends_the_process_cleanly():
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", LEFT_EARLY], capture_output=True, text=True, timeout=600)
        assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize("rewritten", ["kept", "ends"])
def test_positions_rewritten_while_the_records_are_copied_are_refused(testing, rewritten):
    # The last kept record's position, or its end, is checked under the lock
    # and rewritten past the text once the copy runs without it.
    records = 8_000_000
    arrays = {"ends": np.arange(2, 2 * records + 1, 2, dtype=np.int64),
              "kept": np.arange(1, records, 2, dtype=np.int64)}
    text, target = b"a\n" * records, arrays[rewritten]
    refused_while_rewritten(testing, target, target.nbytes - 8, np.int64(2**40).tobytes(),
                            lambda: _native.copy_records(text, arrays["ends"], arrays["kept"]),
                            ValueError, "changed while the records were copied")

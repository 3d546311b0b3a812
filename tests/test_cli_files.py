"""What `dead-band` does with the files that plant exports really are.

Every case here is a file that once came out wrong, or made the command
fail badly: its kept lines must come out byte for byte as they went in, or
it is refused with one line that says where and why.  The command runs in
the test's directory, in this process, or in a process of its own where
signals, FIFOs, standard input and output, resource limits or the umask are
what is tested.
"""
import contextlib
import datetime as dt
import gzip
import json
import os
import pathlib
import re
import resource
import signal
import stat
import subprocess
import sysconfig
import threading
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from support import cli

pytestmark = pytest.mark.python_layer

HEADER = b"Timestamp,Value,Quality"


def run_cli(cwd, *args):
    """A run in this process, its output as bytes."""
    return cli.run_cli(cwd, *args, text=False)


def run_process(cwd, *args, **options):
    return cli.run_process(cwd, *args, text=False, **options)


def error_line(done):
    text = done.stderr.decode()
    lines = text.splitlines()
    assert len(lines) == 1, text
    assert lines[0].startswith("dead-band: error: "), text
    return lines[0]


def leftovers(folder):
    """Hidden temporaries that a run left behind."""
    return sorted(path.name for path in folder.iterdir() if path.name.startswith("."))


# Values that step by more than the dead band 1 at rows 0, 2 and 5 only: with
# no max time those are the rows kept.
VALUES = ["1.0", "1.5", "5.0", "5.0", "5.5", "9.0"]
KEPT = [0, 2, 5]


def series_rows(count=None):
    count = len(VALUES) if count is None else count
    start = dt.datetime(2024, 3, 1)
    return [((start + dt.timedelta(seconds=i)).isoformat() + "Z", VALUES[i % len(VALUES)], "192")
            for i in range(count)]


def join(fields, separator=b","):
    return separator.join(field.encode() if isinstance(field, str) else field for field in fields)


def compress_bytes(tmp_path, data, *options, name="in.csv"):
    source, output = tmp_path / name, tmp_path / f"out{name[2:]}"
    source.write_bytes(data)
    # Each option once: a test's own --dead-band or --max-time stands in for the default here.
    defaults = [word for pair in (("--dead-band", "1"), ("--max-time", "inf")) if pair[0] not in options
                for word in pair]
    done = run_cli(tmp_path, "compress", source, "-o", output, *defaults, *options)
    return done, output


# ---------------------------------------------------------------------------
# CSV: the header and every kept line come out byte for byte


def _crlf():
    return HEADER + b"\r\n", [join(row) + b"\r\n" for row in series_rows()]


def _bom():
    return b"\xef\xbb\xbf" + HEADER + b"\n", [join(row) + b"\n" for row in series_rows()]


def _quoted():
    # Quoting as spreadsheets write it, and a note with a separator, a quote
    # and a line break inside.
    header = b'"Timestamp","Value","Quality","Note"\n'
    lines = [join([f'"{t}"', f'"{v}"', q, '"a, ""b""\nc"' if i % 2 else "plain"]) + b"\n"
             for i, (t, v, q) in enumerate(series_rows())]
    return header, lines


def _mixed_endings():
    endings = [b"\n", b"\r\n", b"\r", b"\n", b"\r\n", b""]
    return HEADER + b"\r\n", [join(row) + end for row, end in zip(series_rows(), endings)]


def _to_csv_index():
    # What DataFrame.to_csv() writes with its index: an empty first name.
    return b"," + HEADER + b"\n", [join([str(i), *row]) + b"\n" for i, row in enumerate(series_rows())]


def _trailing_separator():
    return HEADER + b",\n", [join([*row, ""]) + b"\n" for row in series_rows()]


def _repeated_other_name():
    return HEADER + b",Note,Note\n", [join([*row, "x", "y"]) + b"\n" for row in series_rows()]


def _spaces_and_exponents():
    return HEADER + b"\n", [join([t, f" {float(v):.3e} ", f" {q}"]) + b"\n" for t, v, q in series_rows()]


EXACT_FILES = {
    "crlf": _crlf, "bom": _bom, "quoted-with-line-breaks": _quoted, "mixed-line-endings": _mixed_endings,
    "to-csv-index": _to_csv_index, "trailing-separator": _trailing_separator,
    "repeated-unused-name": _repeated_other_name, "padded-numbers": _spaces_and_exponents,
}


@pytest.mark.parametrize("chunk_size", [1, 2, 100_000])
@pytest.mark.parametrize("make", EXACT_FILES.values(), ids=EXACT_FILES.keys())
def test_kept_csv_lines_and_the_header_are_copied_byte_for_byte(tmp_path, make, chunk_size):
    header, lines = make()
    done, output = compress_bytes(tmp_path, header + b"".join(lines), "--chunk-size", chunk_size)
    assert done.returncode == 0, done.stderr
    assert output.read_bytes() == header + b"".join(lines[i] for i in KEPT)


def _lines_of(*rows):
    return HEADER + b"\n" + b"".join(join(row) + b"\n" for row in rows)


ROW = series_rows(1)[0]
WRONG_FIELD_COUNTS = [
    # id, file, line named, fields found
    ("one-more-than-the-header", _lines_of(ROW, ("0", *ROW)), 3, 4),
    ("every-line-one-more", _lines_of(("0", *ROW), ("1", *ROW)), 2, 4),
    ("short-row", _lines_of(ROW, ROW, ROW[:2]), 4, 2),
    ("empty-line", _lines_of(ROW, ROW) + b"\n" + join(ROW) + b"\n", 4, 1),
    ("after-a-quoted-line-break", HEADER + b',Note\n' + join([*ROW, '"a\nb"']) + b"\n" + join(ROW) + b"\n", 4, 3),
]


@pytest.mark.parametrize("data, line, fields", [case[1:] for case in WRONG_FIELD_COUNTS],
                         ids=[case[0] for case in WRONG_FIELD_COUNTS])
def test_a_line_with_another_number_of_fields_than_the_header_is_refused(tmp_path, data, line, fields):
    header_fields = data.split(b"\n", 1)[0].count(b",") + 1
    done, output = compress_bytes(tmp_path, data)
    assert done.returncode == 1
    message = error_line(done)
    assert re.search(rf"\bline {line}\b.*\b{fields} fields?\b.*\bheader\b.*\b{header_fields}\b", message), message
    assert not output.exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("header", [b"Timestamp,Value,Value,Quality", b"Timestamp,Value,Quality,Timestamp"])
def test_csv_with_a_used_column_named_twice_is_refused(tmp_path, header):
    row = b",".join([b"2024-03-01T00:00:00Z", b"1.0", b"2.0", b"192"])
    done, _ = compress_bytes(tmp_path, header + b"\n" + row + b"\n")
    assert done.returncode == 1
    assert re.search(r"'(Value|Timestamp)'.* 2 columns", error_line(done))


def test_a_line_longer_than_the_limit_is_refused_naming_it(tmp_path):
    rows = series_rows(4)
    rows[2] = (rows[2][0], "1" * 5000, rows[2][2])
    done, output = compress_bytes(tmp_path, _lines_of(*rows), "--max-line-bytes", 1000)
    assert done.returncode == 1
    assert re.search(r"\bline 4\b.*longer than .*1,?000 bytes.*--max-line-bytes", error_line(done))
    assert not output.exists()


# Records longer than the blocks pyarrow parses at a time (1 MiB and more),
# but within --max-line-bytes, in a row kept (2) or dropped (3): an unquoted
# field, a quoted one with line breaks; and a header naming a long unused
# column.
LONG_TEXT = "n" * 1_500_000
LONG_MULTI_LINE = '"' + "\r\n".join([LONG_TEXT[:500_000]] * 3) + '"'
LONG_RECORDS = {
    "unquoted-field-kept": ("Note", LONG_TEXT, 2),
    "unquoted-field-dropped": ("Note", LONG_TEXT, 3),
    "quoted-multi-line-field-kept": ("Note", LONG_MULTI_LINE, 2),
    "quoted-multi-line-field-dropped": ("Note", LONG_MULTI_LINE, 3),
    "header": ("Note" + LONG_TEXT * 2, "short", None),
}


@pytest.mark.parametrize("name, note, long_row", LONG_RECORDS.values(), ids=LONG_RECORDS.keys())
def test_a_record_longer_than_a_mebibyte_is_read_and_copied_exactly(tmp_path, name, note, long_row):
    header = HEADER + b"," + name.encode() + b"\n"
    lines = [join([*row, note if i == long_row else "short"]) + b"\n" for i, row in enumerate(series_rows())]
    done, output = compress_bytes(tmp_path, header + b"".join(lines))
    assert done.returncode == 0, done.stderr[:500]
    assert output.read_bytes() == header + b"".join(lines[i] for i in KEPT)


def test_an_unclosed_quote_is_refused_naming_its_line(tmp_path):
    data = HEADER + b",Note\n" + join([*ROW, "ok"]) + b"\n" + join([*ROW, '"never closed']) + b"\n"
    done, _ = compress_bytes(tmp_path, data + join([*ROW, "x"]) + b"\n")
    assert done.returncode == 1
    assert re.search(r"\bline 3\b.*quote", error_line(done))


def _with_bytes(rows, *faults):
    """The file of `rows` with each fault (line, field, bytes) added to that field (the header is line 1)."""
    lines = [join(row).split(b",") for row in rows]
    for line, field, bad in faults:
        lines[line - 2][field] += bad
    return HEADER + b",Tag\n" + b"".join(b",".join(fields) + b"\n" for fields in lines)


TAGGED_ROWS = [(*row, "TI-1") for row in series_rows(6)]
NOT_UTF8 = [
    # id, file, options, line named
    ("in-a-value", _with_bytes(TAGGED_ROWS, (6, 1, b"\xff")), [], 6),
    ("in-a-tag", _with_bytes(TAGGED_ROWS, (5, 3, b"\xc3(")), ["--by", "Tag"], 5),
    ("in-the-first-timestamp", _with_bytes(TAGGED_ROWS, (2, 0, b"\xff")), [], 2),
    ("after-an-unused-column's", _with_bytes(TAGGED_ROWS, (3, 3, b"\xff"), (6, 2, b"\xff")), [], 6),
]


@pytest.mark.parametrize("data, options, line", [case[1:] for case in NOT_UTF8], ids=[case[0] for case in NOT_UTF8])
def test_text_that_is_not_utf8_is_refused_naming_its_line(tmp_path, data, options, line):
    done, output = compress_bytes(tmp_path, data, *options)
    assert done.returncode == 1
    assert re.search(rf"in\.csv: line {line}\b.*not UTF-8", error_line(done)), error_line(done)
    assert not output.exists()


# ---------------------------------------------------------------------------
# Errors stay one readable line


def test_a_huge_bad_field_is_cut_in_the_message(tmp_path):
    rows = series_rows(3)
    rows[1] = (rows[1][0], "x" * 1_000_000, rows[1][2])
    done, _ = compress_bytes(tmp_path, _lines_of(*rows))
    assert done.returncode == 1
    message = error_line(done)
    assert "x" * 80 in message and "x" * 81 not in message
    assert re.search(r"1,000,000 characters", message) and len(message) < 400


def test_a_file_with_many_columns_lists_the_first_ten(tmp_path):
    names = [f"c{i}" for i in range(1000)]
    done, _ = compress_bytes(tmp_path, ",".join(names).encode() + b"\n" + b",".join([b"1"] * 1000) + b"\n")
    assert done.returncode == 1
    message = error_line(done)
    assert "'c9'" in message and "'c10'" not in message and "990 more" in message
    assert len(message) < 600


# ---------------------------------------------------------------------------
# Parquet


def _parquet(timestamps, **columns):
    values = columns.pop("values", [float(v) for v in VALUES[:len(timestamps)]])
    table = pa.table({"Timestamp": timestamps, "Value": pa.array(values, pa.float64()),
                      "Quality": pa.array([192] * len(timestamps), pa.int64()), **columns})
    return table


def test_int96_timestamps_outside_the_nanosecond_range_are_kept(tmp_path):
    moments = [dt.datetime(1500, 1, 1), dt.datetime(1500, 1, 1, 0, 0, 2), dt.datetime(2263, 1, 1),
               dt.datetime(2263, 1, 1, 0, 0, 1)]
    table = _parquet(pa.array(moments, pa.timestamp("ms")), values=[1.0, 5.0, 9.0, 9.5])
    source, output = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pq.write_table(table, source, use_deprecated_int96_timestamps=True)
    done = run_cli(tmp_path, "compress", source, "-o", output, "--dead-band", "1", "--max-time", "inf")
    assert done.returncode == 0, done.stderr
    written = pq.read_table(output, coerce_int96_timestamp_unit="ms")
    assert written["Timestamp"].to_pylist() == moments[:3]


def test_parquet_with_a_used_column_named_twice_is_refused(tmp_path):
    table = pa.Table.from_arrays(
        [pa.array([1, 2], pa.int64()), pa.array([1.0, 2.0]), pa.array([192, 192]), pa.array([7.0, 8.0])],
        names=["Timestamp", "Value", "Quality", "Value"])
    pq.write_table(table, tmp_path / "in.parquet")
    done = run_cli(tmp_path, "compress", "in.parquet", "-o", "out.parquet")
    assert done.returncode == 1
    assert re.search(r"'Value'.* 2 columns", error_line(done))


@pytest.mark.parametrize("stamps, message", [
    ([1, 2**63, 2**63 + 5], r"out-of-range timestamp '9223372036854775808' in column 'Timestamp' at row 2"),
    ([1, 2**64 - 1], r"out-of-range timestamp '18446744073709551615'.* at row 2"),
])
def test_unsigned_timestamps_beyond_int64_are_refused(tmp_path, stamps, message):
    pq.write_table(_parquet(pa.array(stamps, pa.uint64())), tmp_path / "in.parquet")
    done = run_cli(tmp_path, "compress", "in.parquet", "-o", "out.parquet")
    assert done.returncode == 1
    assert re.search(message, error_line(done))


def test_unsigned_timestamps_within_int64_are_read(tmp_path):
    stamps = [1_000, 2_000, 3_000, 4_000, 5_000, 6_000]
    pq.write_table(_parquet(pa.array(stamps, pa.uint64())), tmp_path / "in.parquet")
    done = run_cli(tmp_path, "compress", "in.parquet", "-o", "out.parquet", "--dead-band", "1")
    assert done.returncode == 0, done.stderr
    assert pq.read_table(tmp_path / "out.parquet")["Timestamp"].to_pylist() == [stamps[i] for i in KEPT]


@pytest.mark.parametrize("options", [[], ["--by", "Tag"]], ids=["other-column", "tag-column"])
def test_string_view_columns_are_read_and_kept(tmp_path, options):
    table = _parquet(pa.array(range(0, 6000, 1000), pa.int64()),
                     Tag=pa.array(["a"] * 6, pa.string_view()))
    pq.write_table(table, tmp_path / "in.parquet")
    done = run_cli(tmp_path, "compress", "in.parquet", "-o", "out.parquet", "--dead-band", "1", *options)
    assert done.returncode == 0, done.stderr
    written = pq.read_table(tmp_path / "out.parquet")
    assert written.schema.equals(table.schema)
    rows = table.to_pylist()
    assert written.to_pylist() == [rows[i] for i in KEPT]


def test_disk_full_while_writing_parquet_reports_the_write_error(tmp_path):
    rows = 200_000
    table = _parquet(pa.array(range(rows), pa.int64()), values=[float(i % 2 * 10) for i in range(rows)])
    pq.write_table(table, tmp_path / "in.parquet", compression="none")

    def small_files():
        # A write past the limit fails with EFBIG, as a full disk does with ENOSPC.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))

    # Milliseconds chosen: times of January 1970 are no reason for a warning here.
    done = run_process(tmp_path, "compress", "in.parquet", "-o", "out.parquet", "--dead-band", "1",
                       "--chunk-size", 10_000, "--timestamp-unit", "ms", preexec_fn=small_files)
    assert done.returncode == 1
    message = error_line(done)
    assert "File too large" in message and "out.parquet" in message and "closed file" not in message
    assert not (tmp_path / "out.parquet").exists() and leftovers(tmp_path) == []


def test_writes_behind_stop_at_the_first_failure_and_report_it():
    """Writes run in order on their own thread, a few pending at once; one
    that fails is reported by a later call, and none runs after it, so the
    output keeps no gap (on standard output too, where nothing is removed)."""
    from dead_band_tools.cli.writing import _WriteBehind

    written = []

    def write(item):
        if item == "bad":
            raise OSError(28, "No space left on device")
        written.append(item)

    behind = _WriteBehind()
    with pytest.raises(OSError, match="No space left"):
        for item in ["a", "b", "bad", "c", "d", "e", "f"]:
            behind.submit(write, item)
        behind.finish()
    behind.finish()
    assert written == ["a", "b"]


def test_writes_behind_weigh_at_most_their_budget():
    """A write that would take the pending writes past the budget waits for
    those before it; one heavier than the whole budget still goes, alone."""
    from dead_band_tools.cli.writing import _WriteBehind

    release = threading.Event()
    started = []

    def write(item):
        started.append(item)
        release.wait(30)

    behind = _WriteBehind(16, budget=10)
    behind.submit(write, "a", weight=6)
    behind.submit(write, "b", weight=4)
    admitted = threading.Event()

    def submit_third():
        behind.submit(write, "c", weight=1)
        admitted.set()

    third = threading.Thread(target=submit_third)
    third.start()
    assert not admitted.wait(0.3)
    release.set()
    assert admitted.wait(30)
    third.join()
    behind.submit(write, "d", weight=50)
    assert behind.weight == 50 and len(behind.pending) == 1
    behind.finish()
    assert started == ["a", "b", "c", "d"] and behind.weight == 0


# ---------------------------------------------------------------------------
# Files left behind, and files replaced


def _feed_fifo(path, data, *, then=None):
    """Writes `data` to the FIFO `path` from a thread (opening it blocks until
    a reader comes), then waits for `then` before closing it."""
    def feed():
        with open(path, "wb") as handle:
            handle.write(data)
            handle.flush()
            if then is not None:
                then.wait(60)
    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_removes_the_temporary_and_keeps_the_old_output(tmp_path, signum):
    fifo, output = tmp_path / "in.csv", tmp_path / "out.csv"
    os.mkfifo(fifo)
    output.write_bytes(b"old output\n")
    release = threading.Event()
    feeder = _feed_fifo(fifo, _lines_of(*series_rows(600)), then=release)
    process = subprocess.Popen(cli.command("compress", fifo, "-o", output, "--force", "--chunk-size", 100),
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Generous limits: a busy machine may take long to start the child.
        deadline = time.monotonic() + 300
        while not leftovers(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert leftovers(tmp_path), "no temporary output appeared"
        process.send_signal(signum)
        process.wait(300)
    finally:
        release.set()
        if process.poll() is None:
            process.kill()
            process.wait()
        feeder.join(10)
    assert process.returncode == 128 + signum
    assert output.read_bytes() == b"old output\n"
    assert leftovers(tmp_path) == []


def _blocking(signum):
    """Starts a child with `signum` blocked: a signal sent to it at any time
    waits until the command has its handlers in and takes it."""
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signum})


@pytest.mark.parametrize("entry", ["python-m", "console-script"])
@pytest.mark.parametrize("signum, status, message", [(signal.SIGINT, 130, "interrupted"),
                                                     (signal.SIGTERM, 128 + signal.SIGTERM, "stopped by SIGTERM")],
                         ids=["SIGINT", "SIGTERM"])
def test_a_signal_as_the_command_starts_ends_it_with_one_line(tmp_path, entry, signum, status, message):
    (tmp_path / "in.csv").write_bytes(_lines_of(*series_rows()))
    script = [str(pathlib.Path(sysconfig.get_path("scripts")) / "dead-band"), "compress", "in.csv"]
    arguments = cli.command("compress", "in.csv") if entry == "python-m" else script
    process = subprocess.Popen(arguments, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=_blocking(signum))
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=300)
    assert (process.returncode, stderr.decode()) == (status, f"dead-band: error: {message}\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.csv"]


class _DropsASignal:
    """Raises SIGTERM in its destructor, where the handler's exception is
    printed and dropped."""

    def __del__(self):
        signal.raise_signal(signal.SIGTERM)


def test_a_stop_as_the_temporary_is_made_still_removes_it(tmp_path, monkeypatch):
    """A signal that lands just after the temporary output is created, before
    the run has noted it, still stops the run and leaves no temporary."""
    import tempfile

    from dead_band_tools.cli.stopping import Stopped, stopped_by_signals
    from dead_band_tools.cli.writing import atomic_outputs

    made = tempfile.mkstemp

    def made_then_stopped(*args, **kwargs):
        found = made(*args, **kwargs)
        signal.raise_signal(signal.SIGTERM)
        return found

    monkeypatch.setattr(tempfile, "mkstemp", made_then_stopped)
    with stopped_by_signals(), pytest.raises(Stopped):
        with atomic_outputs([tmp_path / "out.csv", tmp_path / "summary.json"], force=False):
            pytest.fail("the stop came only after the temporaries were handed out")
    assert sorted(path.name for path in tmp_path.iterdir()) == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stop_dropped_on_its_way_still_ends_the_wait_for_the_next_block():
    from dead_band_tools.cli.csv_records import NativeGate
    from dead_band_tools.cli.reading import _ReadAhead
    from dead_band_tools.cli.stopping import Stopped, stopped_by_signals

    more = threading.Event()

    def blocks():
        more.wait(30)  # as a pipe whose writer keeps it open
        yield from ()

    try:
        with stopped_by_signals(), _ReadAhead(blocks(), parse=lambda block: block, gate=NativeGate()) as ahead:
            _DropsASignal()
            with pytest.raises(Stopped) as stopped:
                next(iter(ahead))
            assert stopped.value.signum == signal.SIGTERM
    finally:
        more.set()
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def test_force_keeps_the_mode_of_the_replaced_file_and_a_new_file_follows_the_umask(tmp_path):
    data = _lines_of(*series_rows())
    (tmp_path / "in.csv").write_bytes(data)
    replaced = tmp_path / "replaced.csv"
    replaced.write_bytes(b"old\n")
    replaced.chmod(0o600)

    def umask():
        os.umask(0o027)

    for name in ("replaced.csv", "new.csv"):
        done = run_process(tmp_path, "compress", "in.csv", "-o", name, "--force", preexec_fn=umask)
        assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(replaced.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "new.csv").stat().st_mode) == 0o640


def _drain_fifo(path):
    """What a reader of the FIFO `path` gets, read on a thread; `release()`
    then ends a reader that no writer ever came to, and gives the bytes."""
    read = []

    def drain():
        with open(path, "rb") as handle:
            read.append(handle.read())

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()

    def release():
        if thread.is_alive():
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        thread.join(60)
        return read[0] if read else None

    return release


@pytest.mark.parametrize("force", [[], ["--force"]], ids=["without-force", "with-force"])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_an_existing_fifo_is_written_into_and_stays_a_fifo(tmp_path, kind, force):
    data = _lines_of(*series_rows(60)) if kind == "csv" else _parquet_bytes(tmp_path)
    expected = _expected_output(tmp_path, data, "--dead-band", "1", name=f"in.{kind}")
    fifo = tmp_path / f"out.{kind}"
    os.mkfifo(fifo)
    release = _drain_fifo(fifo)
    try:
        done = run_cli(tmp_path, "compress", f"in.{kind}", "-o", fifo, "--dead-band", "1", *force)
    finally:
        written = release()
    assert done.returncode == 0, done.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert written == expected
    assert leftovers(tmp_path) == []


def test_a_symlink_to_a_file_is_kept_and_its_file_replaced(tmp_path):
    data = _lines_of(*series_rows())
    expected = _expected_output(tmp_path, data, "--dead-band", "1", name="in.csv")
    (tmp_path / "kept").mkdir()
    target = tmp_path / "kept" / "out.csv"
    target.write_bytes(b"old\n")
    target.chmod(0o600)
    link = tmp_path / "out.csv"
    link.symlink_to(target)
    refused = run_cli(tmp_path, "compress", "in.csv", "-o", link, "--dead-band", "1")
    assert refused.returncode == 1 and "already exists: use --force" in error_line(refused)
    done = run_cli(tmp_path, "compress", "in.csv", "-o", link, "--dead-band", "1", "--force")
    assert done.returncode == 0, done.stderr
    assert link.is_symlink() and link.resolve() == target
    assert target.read_bytes() == expected and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert leftovers(tmp_path) == [] and leftovers(target.parent) == []


def test_a_symlink_to_standard_output_gets_the_rows_and_the_summary_goes_to_stderr(tmp_path):
    data = _lines_of(*series_rows())
    expected = _expected_output(tmp_path, data, "--dead-band", "1", name="in.csv")
    link = tmp_path / "out.csv"
    link.symlink_to("/proc/self/fd/1")
    done = run_process(tmp_path, "compress", "in.csv", "-o", link, "--dead-band", "1", "--force")
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    assert b"rows" in done.stderr
    assert link.is_symlink() and leftovers(tmp_path) == []


@pytest.mark.parametrize("force", [[], ["--force"]], ids=["without-force", "with-force"])
def test_a_symlink_to_a_character_device_is_written_into(tmp_path, force):
    (tmp_path / "in.csv").write_bytes(_lines_of(*series_rows()))
    link = tmp_path / "null.csv"
    link.symlink_to(os.devnull)
    done = run_cli(tmp_path, "compress", "in.csv", "-o", link, *force)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert link.is_symlink() and leftovers(tmp_path) == []


def _summary_cases_files(tmp_path):
    (tmp_path / "in.csv").write_bytes(_lines_of(*series_rows()))
    (tmp_path / "old.json").write_bytes(b"{}\n")
    (tmp_path / "limits.csv").write_bytes(b"tag,dead_band\n1,0.5\n")
    os.link(tmp_path / "in.csv", tmp_path / "alias.csv")


SUMMARY_REFUSALS = {
    # id: the command's arguments after "compress in.csv", the message
    "existing-file": (["-o", "out.csv", "--summary-json", "old.json"], r"old\.json: already exists: use --force"),
    "the-input": (["-o", "out.csv", "--summary-json", "in.csv", "--force"], r"in\.csv: the summary would replace "
                                                                             r"the input"),
    "a-hard-link-to-the-input": (["-o", "out.csv", "--summary-json", "alias.csv", "--force"],
                                 r"alias\.csv: the summary would replace the input"),
    "the-limits-file": (["-o", "out.csv", "--by", "Quality", "--limits", "limits.csv", "--summary-json",
                         "limits.csv", "--force"], r"limits\.csv: the summary would replace the input"),
    "the-output": (["-o", "out.csv", "--summary-json", "out.csv", "--force"],
                   r"out\.csv: the summary would replace the output"),
    "the-output-by-another-path": (["-o", "out.csv", "--summary-json", "./kept/../out.csv", "--force"],
                                   r"the summary would replace the output"),
    "a-missing-folder": (["-o", "out.csv", "--summary-json", "nowhere/summary.json"], r"nowhere: no such directory"),
}


@pytest.mark.parametrize("arguments, message", SUMMARY_REFUSALS.values(), ids=SUMMARY_REFUSALS.keys())
def test_a_summary_json_path_that_would_replace_a_file_is_refused_before_the_work(tmp_path, arguments, message):
    _summary_cases_files(tmp_path)
    (tmp_path / "kept").mkdir()
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    done = run_cli(tmp_path, "compress", "in.csv", *arguments)
    assert done.returncode == 1
    assert re.search(message, error_line(done)), error_line(done)
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before
    assert leftovers(tmp_path) == []


def test_force_replaces_an_existing_summary_json(tmp_path):
    _summary_cases_files(tmp_path)
    done = run_cli(tmp_path, "compress", "in.csv", "-o", "out.csv", "--dead-band", "1", "--max-time", "inf",
                   "--summary-json", "old.json", "--force")
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "old.json").read_text())["rows_out"] == len(KEPT)


def test_a_summary_json_that_cannot_be_written_leaves_neither_file(tmp_path):
    (tmp_path / "in.csv").write_bytes(_lines_of(*series_rows()))

    def small_files():
        # Room for the kept rows, not for the summary (some 500 bytes).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))

    done = run_process(tmp_path, "compress", "in.csv", "-o", "out.csv", "--dead-band", "1", "--max-time", "inf",
                       "--summary-json", "summary.json", preexec_fn=small_files)
    assert done.returncode == 1
    message = error_line(done)
    assert "summary.json" in message and "File too large" in message
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.csv"]
    again = run_cli(tmp_path, "compress", "in.csv", "-o", "out.csv", "--summary-json", "summary.json")
    assert again.returncode == 0, again.stderr


# ---------------------------------------------------------------------------
# Inputs that can be read only once, and standard output


def _expected_output(tmp_path, data, *options, name="plain.csv"):
    (tmp_path / name).write_bytes(data)
    done = run_cli(tmp_path, "compress", name, "-o", f"expected-{name}", *options)
    assert done.returncode == 0, done.stderr
    return (tmp_path / f"expected-{name}").read_bytes()


def _parquet_bytes(tmp_path):
    path = tmp_path / "made.parquet"
    pq.write_table(_parquet(pa.array(range(0, 60_000, 1000), pa.int64()),
                            values=[float(v) for v in VALUES] * 10), path, row_group_size=16)
    data = path.read_bytes()
    path.unlink()
    return data


@pytest.mark.parametrize("options", [["--dead-band", "1"], ["--dead-band", "10%"]], ids=["absolute", "percent"])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_a_fifo_is_read_once_and_gives_what_the_file_gives(tmp_path, kind, options):
    data = _lines_of(*series_rows(60)) if kind == "csv" else _parquet_bytes(tmp_path)
    expected = _expected_output(tmp_path, data, *options, name=f"plain.{kind}")
    fifo = tmp_path / f"in.{kind}"
    os.mkfifo(fifo)
    feeder = _feed_fifo(fifo, data)
    done = run_process(tmp_path, "compress", fifo, "-o", f"out.{kind}", *options, timeout=300)
    feeder.join(10)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / f"out.{kind}").read_bytes() == expected


@pytest.mark.parametrize("options", [["--dead-band", "1"], ["--dead-band", "10%"]], ids=["absolute", "percent"])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_standard_input_with_a_format_and_standard_output(tmp_path, kind, options):
    data = _lines_of(*series_rows(60)) if kind == "csv" else _parquet_bytes(tmp_path)
    expected = _expected_output(tmp_path, data, *options, name=f"plain.{kind}")
    done = run_process(tmp_path, "compress", "-", "--format", kind, "-o", "-", *options, stdin=data)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    assert leftovers(tmp_path) == []


def test_standard_input_needs_a_format(tmp_path):
    done = run_process(tmp_path, "compress", "-", "-o", "out.csv", stdin=b"")
    assert done.returncode == 2
    assert "--format" in error_line(done)


def test_tune_reads_a_fifo(tmp_path):
    data = _lines_of(*series_rows(60))
    (tmp_path / "plain.csv").write_bytes(data)
    expected = run_cli(tmp_path, "tune", "plain.csv", "--csv")
    fifo = tmp_path / "in.csv"
    os.mkfifo(fifo)
    feeder = _feed_fifo(fifo, data)
    done = run_process(tmp_path, "tune", fifo, "--csv", timeout=300)
    feeder.join(10)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout


# ---------------------------------------------------------------------------
# The command line itself


@pytest.mark.parametrize("subcommand", [[], ["compress"], ["tune"], ["demo"]], ids=["main", "compress", "tune", "demo"])
def test_help_of_every_subcommand(tmp_path, subcommand):
    done = run_cli(tmp_path, *subcommand, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().startswith("usage: ")


def test_a_chunk_size_beyond_the_platform_range_is_a_usage_error(tmp_path):
    (tmp_path / "in.csv").write_bytes(_lines_of(*series_rows()))
    done = run_cli(tmp_path, "compress", "in.csv", "--chunk-size", 10**30)
    assert done.returncode == 2
    assert "--chunk-size" in done.stderr.decode()


def test_demo_twice_in_the_same_folder_replaces_its_own_picture(tmp_path):
    pytest.importorskip("matplotlib")
    for _ in range(2):
        done = run_cli(tmp_path, "demo")
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "dead-band-demo.png").read_bytes().startswith(b"\x89PNG")


def test_demo_does_not_replace_a_picture_of_another_name_without_force(tmp_path):
    (tmp_path / "mine.png").write_bytes(b"mine")
    done = run_cli(tmp_path, "demo", "-o", "mine.png")
    assert done.returncode == 1
    assert (tmp_path / "mine.png").read_bytes() == b"mine"


def test_quiet_prints_nothing_and_the_summary_goes_to_json(tmp_path):
    data = _lines_of(*series_rows())
    done, output = compress_bytes(tmp_path, data, "--quiet", "--summary-json", tmp_path / "summary.json")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"" and done.stderr == b""
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert (summary["rows_in"], summary["rows_out"]) == (len(VALUES), len(KEPT))
    assert summary["output"] == str(output)


@pytest.mark.parametrize("given, shown", [
    ("0.123456789", "0.123456789"),  # more digits than a short format shows
    ("0.5", "0.5"),
    ("0.30000000000000004%", "0.30000000000000004%"),
])
def test_the_summary_shows_the_dead_band_that_was_given(tmp_path, given, shown):
    data = _lines_of(*series_rows())
    done, _ = compress_bytes(tmp_path, data, "--dead-band", given, "--summary-json", tmp_path / "summary.json")
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "summary.json").read_text())["dead_band"] == shown
    assert f"dead band: {shown}" in done.stdout.decode()


@pytest.mark.parametrize("separator", [b";", b"\t", b"|"])
def test_a_separator_other_than_the_comma(tmp_path, separator):
    header = separator.join(HEADER.split(b","))
    lines = [join(row, separator) + b"\n" for row in series_rows()]
    done, output = compress_bytes(tmp_path, header + b"\n" + b"".join(lines), "--sep", separator.decode())
    assert done.returncode == 0, done.stderr
    assert output.read_bytes() == header + b"\n" + b"".join(lines[i] for i in KEPT)


def test_a_decimal_comma_is_refused_not_misread(tmp_path):
    lines = [join([t, v.replace(".", ","), q], b";") + b"\n" for t, v, q in series_rows()]
    done, _ = compress_bytes(tmp_path, b"Timestamp;Value;Quality\n" + b"".join(lines), "--sep", ";")
    assert done.returncode == 1
    assert "non-numeric value '1,0' in column 'Value' at row 1" in error_line(done)


def _packed(codec):
    def pack(data):
        sink = pa.BufferOutputStream()
        with pa.CompressedOutputStream(sink, codec) as stream:
            stream.write(data)
        return sink.getvalue().to_pybytes()
    return pack


def _unpacked(codec):
    return lambda data: pa.input_stream(pa.py_buffer(data), compression=codec).read()


@pytest.mark.parametrize("suffix, pack, unpack", [(".csv.gz", gzip.compress, gzip.decompress),
                                                  (".csv.zst", _packed("zstd"), _unpacked("zstd"))],
                         ids=["gzip", "zstd"])
def test_compressed_csv_in_and_out(tmp_path, suffix, pack, unpack):
    header, lines = _crlf()
    done, output = compress_bytes(tmp_path, pack(header + b"".join(lines)), name=f"in{suffix}")
    assert done.returncode == 0, done.stderr
    assert output.name == f"out{suffix}"
    assert unpack(output.read_bytes()) == header + b"".join(lines[i] for i in KEPT)


def _cut_short(pack):
    def cut(data):
        packed = pack(data)
        return packed[:len(packed) * 2 // 3]
    return cut


def _bad_gzip_checksum(data):
    packed = bytearray(gzip.compress(data))
    packed[-8] ^= 0xFF  # the trailer's CRC-32
    return bytes(packed)


DAMAGED = {"gzip-cut-short": (".csv.gz", _cut_short(gzip.compress)),
           "zstd-cut-short": (".csv.zst", _cut_short(_packed("zstd"))),
           "gzip-bad-checksum": (".csv.gz", _bad_gzip_checksum)}


@pytest.mark.parametrize("command", ["compress", "tune"])
@pytest.mark.parametrize("suffix, damage", DAMAGED.values(), ids=DAMAGED.keys())
def test_a_damaged_compressed_csv_is_refused_after_the_last_line_read_whole(tmp_path, suffix, damage, command):
    rows = 100_000
    source = tmp_path / f"in{suffix}"
    source.write_bytes(damage(_lines_of(*series_rows(rows))))
    done = run_cli(tmp_path, command, source, *(["-o", tmp_path / f"out{suffix}"] if command == "compress" else []))
    assert done.returncode == 1
    found = re.fullmatch(rf"dead-band: error: {re.escape(str(source))}: the compressed data is cut short or damaged "
                         r"after line (\d+): \S.*", error_line(done))
    assert found, error_line(done)
    # The lines before the fault are read, up to a few pieces of the stream;
    # none is claimed beyond the last (the header is line 1).
    assert rows // 2 < int(found.group(1)) <= rows
    assert leftovers(tmp_path) == [] and not (tmp_path / f"out{suffix}").exists()


@pytest.mark.parametrize("options", [["--dead-band", "0.5,1,2"], ["--by", "Tag"]], ids=["one-series", "by-tag"])
def test_tune_gives_the_same_table_whatever_the_chunks(tmp_path, options):
    """The sweep is one streaming pass: the held values and the error figures
    of every band carry across chunks, with the tags of each."""
    rows = series_rows(300)
    lines = [join([t, f"{float(v) * (1 + i % 3):.1f}", q, f"tag{i % 3}"]) + b"\n" for i, (t, v, q) in enumerate(rows)]
    (tmp_path / "in.csv").write_bytes(HEADER + b",Tag\n" + b"".join(lines))
    tables = [run_cli(tmp_path, "tune", "in.csv", "--csv", "--chunk-size", size, *options) for size in (7, 100_000)]
    assert tables[0].returncode == 0, tables[0].stderr
    assert tables[0].stdout == tables[1].stdout

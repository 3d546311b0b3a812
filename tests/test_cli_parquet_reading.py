"""Parquet row groups read ahead on worker threads, and row groups written on
a thread of their own, give what reading and writing them one after
another gives: the same rows in the same order, the same summary, and a
file that fails part way fails as it did, naming itself."""
import json

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dead_band_tools.cli import fields, main, tuning

pytestmark = pytest.mark.python_layer


def plant_table(rows, seed=4, tags=0):
    rng = np.random.default_rng(seed)
    columns = {
        "Timestamp": pa.array(np.datetime64("2024-01-01", "ms") + np.arange(rows) * np.timedelta64(1, "s")),
        "Value": np.round(np.cumsum(rng.normal(0, 0.4, rows)), 1),
        "Quality": np.where(rng.random(rows) < 0.02, 0, 192),
    }
    if tags:
        columns["Tag"] = pa.array(rng.integers(0, tags, rows)).cast(pa.string())
    return pa.table(columns)


def compress(tmp_path, name, *options):
    output = tmp_path / f"out-{len(list(tmp_path.iterdir()))}.parquet"
    summary = output.with_suffix(".json")
    assert main(["compress", str(tmp_path / name), "-o", str(output), "--quiet", "--summary-json", str(summary),
                 *options]) == 0
    found = json.loads(summary.read_text())
    return pq.read_table(output), {key: found[key] for key in ("rows_in", "rows_out", "tags")}


@pytest.mark.parametrize("group_rows, chunk_size", [(7, 5), (100, 1000), (1000, 64)],
                         ids=["groups larger than chunks", "chunks larger than groups", "many chunks a group"])
@pytest.mark.parametrize("options", [["--dead-band", "0.5"], ["--dead-band", "5%", "--by", "Tag"]],
                         ids=["one series", "by tag, percent"])
def test_row_groups_read_ahead_give_what_a_serial_read_gives(tmp_path, monkeypatch, group_rows, chunk_size,
                                                             options):
    pq.write_table(plant_table(3_001, tags=5), tmp_path / "in.parquet", row_group_size=group_rows)
    arguments = [*options, "--chunk-size", str(chunk_size)]
    ahead = compress(tmp_path, "in.parquet", *arguments)
    # Row groups larger than the limit are read batch by batch, in the caller's thread.
    monkeypatch.setattr(tuning, "AHEAD_GROUP_BYTES", -1)
    serial = compress(tmp_path, "in.parquet", *arguments)
    assert ahead[0].equals(serial[0]) and ahead[1] == serial[1]
    assert 0 < ahead[1]["rows_out"] < 3_001


# The tags as the file may store them: text pages encoded by a dictionary
# (read as a dictionary array), plain text pages, and a categorical column
# (a dictionary in the file's own Arrow schema too); serial or read ahead.
@pytest.mark.parametrize("stored", ["dictionary pages", "plain pages", "categorical"])
@pytest.mark.parametrize("ahead", [True, False], ids=["read ahead", "serial"])
def test_tags_are_coded_and_written_back_whatever_their_encoding(tmp_path, monkeypatch, stored, ahead):
    table = plant_table(3_001, tags=40)
    if stored == "categorical":
        table = table.set_column(3, "Tag", table.column("Tag").dictionary_encode())
    pq.write_table(table, tmp_path / "in.parquet", row_group_size=700, use_dictionary=stored != "plain pages")
    if not ahead:
        monkeypatch.setattr(tuning, "AHEAD_GROUP_BYTES", -1)
    found, summary = compress(tmp_path, "in.parquet", "--dead-band", "0.5", "--by", "Tag", "--chunk-size", "300")
    assert found.schema == pq.read_schema(tmp_path / "in.parquet")
    plain = table.set_column(3, "Tag", table.column("Tag").cast(pa.string())) if stored == "categorical" else table
    pq.write_table(plain, tmp_path / "plain.parquet", use_dictionary=False)
    expected, expected_summary = compress(tmp_path, "plain.parquet", "--dead-band", "0.5", "--by", "Tag")
    assert found.cast(expected.schema).equals(expected) and summary == expected_summary
    assert summary["tags"] == 40 and 0 < summary["rows_out"] < 3_001


def test_a_damaged_row_group_fails_the_run_naming_the_file(tmp_path, capsys):
    source = tmp_path / "in.parquet"
    pq.write_table(plant_table(4_000), source, row_group_size=500, compression="none")
    metadata = pq.ParquetFile(source).metadata
    # Garbage over the pages of the sixth row group's first column.
    column = metadata.row_group(5).column(0)
    data = bytearray(source.read_bytes())
    start = column.data_page_offset
    data[start:start + column.total_compressed_size] = b"\xff" * column.total_compressed_size
    source.write_bytes(bytes(data))
    output = tmp_path / "out.parquet"
    assert main(["compress", str(source), "-o", str(output), "--quiet"]) == 1
    [message] = capsys.readouterr().err.splitlines()
    assert message.startswith(f"dead-band: error: {source}: cannot read the Parquet file: ")
    assert not output.exists()
    assert [path.name for path in tmp_path.iterdir()] == ["in.parquet"]


def _overwrite_inside_a_page(source, group, column):
    """Other bytes over the middle of a plain, uncompressed column chunk's
    values: the file still reads, with other values, unless its page
    checksums are checked."""
    chunk = pq.ParquetFile(source).metadata.row_group(group).column(column)
    data = bytearray(source.read_bytes())
    middle = chunk.data_page_offset + chunk.total_compressed_size // 2
    data[middle:middle + 16] = b"\x5a" * 16
    source.write_bytes(bytes(data))


@pytest.mark.parametrize("ahead", [True, False], ids=["read ahead", "serial"])
@pytest.mark.parametrize("options", [["--dead-band", "0.5"], ["--dead-band", "5%"]], ids=["absolute", "percent"])
def test_a_page_that_fails_its_checksum_fails_the_run_naming_the_file(tmp_path, monkeypatch, capsys, ahead, options):
    source = tmp_path / "in.parquet"
    table = plant_table(4_000)
    pq.write_table(table, source, row_group_size=500, compression="none", use_dictionary=False,
                   write_page_checksum=True)
    _overwrite_inside_a_page(source, group=3, column=1)
    # Without the checksums, the damage reads as other values.
    assert not pq.read_table(source).equals(table)
    if not ahead:
        monkeypatch.setattr(tuning, "AHEAD_GROUP_BYTES", -1)
    output = tmp_path / "out.parquet"
    assert main(["compress", str(source), "-o", str(output), "--quiet", *options]) == 1
    [message] = capsys.readouterr().err.splitlines()
    assert message.startswith(f"dead-band: error: {source}: cannot read the Parquet file: ")
    assert "checksum" in message
    assert [path.name for path in tmp_path.iterdir()] == ["in.parquet"]


def test_the_output_carries_page_checksums(tmp_path):
    pq.write_table(plant_table(4_000), tmp_path / "in.parquet", row_group_size=500, compression="none",
                   use_dictionary=False)
    compress(tmp_path, "in.parquet", "--dead-band", "0")
    output = tmp_path / "out-1.parquet"
    _overwrite_inside_a_page(output, group=0, column=1)
    with pytest.raises(OSError, match="checksum"):
        pq.read_table(output, page_checksum_verification=True)


def _rules_timestamps(array):
    return fields.TimestampParser("in.parquet", "Timestamp").parse(fields.arrow_to_series(array), 0)


def _outcome(read, *arguments):
    try:
        return read(*arguments)
    except fields.CliError as exc:
        return str(exc)


MS = np.array([-1_000, 0, 1_700_000_000_123, 1], dtype=np.int64)

TIMESTAMP_COLUMNS = {
    "ms naive": pa.array(MS, pa.timestamp("ms")),
    "s in Berlin": pa.array(MS // 1000, pa.timestamp("s", tz="Europe/Berlin")),
    "us UTC": pa.array(MS * 1000, pa.timestamp("us", tz="UTC")),
    "ns naive": pa.array(MS * 1_000_000, pa.timestamp("ns")),
    "a slice": pa.array(MS, pa.timestamp("ms", tz="UTC")).slice(1, 2),
    "a null": pa.array([0, None, 5], pa.timestamp("ms")),
    "the count read as NaT": pa.array(np.array([0, np.iinfo(np.int64).min], np.int64), pa.timestamp("us")),
    "dates": pa.array([0, 19_000], pa.date32()),
}


@pytest.mark.parametrize("array", TIMESTAMP_COLUMNS.values(), ids=TIMESTAMP_COLUMNS.keys())
def test_parquet_timestamps_typed_or_not_read_as_the_rules_read_them(array):
    typed = fields.typed_timestamps(array)
    expected = _outcome(_rules_timestamps, array)
    if typed is None:
        # Left to the rules: what they refuse (a null, NaT) or convert (dates).
        assert array.null_count or pa.types.is_date(array.type) or isinstance(expected, str)
        return
    assert typed.dtype == expected.dtype and np.array_equal(typed, expected)


VALUE_COLUMNS = {
    "float64": pa.array([1.5, -0.0, np.nan, 1e300]),
    "float64 with nulls": pa.array([1.5, None, 2.5]),
    "float32": pa.array(np.array([0.1, np.nan, -3.25], np.float32)),
    "float32 slice with a null": pa.array([0.1, None, 2.0, 3.0], pa.float32()).slice(1, 3),
    "int64 beyond 2**53": pa.array([2**53 + 1, -(2**60) - 1, 0]),
    "int32 with a null": pa.array([1, None, 3], pa.int32()),
    "text": pa.array(["1.5", "x"]),
    "booleans": pa.array([True, False]),
}


@pytest.mark.parametrize("array", VALUE_COLUMNS.values(), ids=VALUE_COLUMNS.keys())
def test_parquet_values_read_as_the_rules_read_them(array):
    found = _outcome(fields.parquet_values, array, "in.parquet", "Value", 10)
    expected = _outcome(fields.parse_values, fields.arrow_to_series(array), "in.parquet", "Value", 10)
    if isinstance(expected, str):
        assert found == expected
    else:
        assert found.dtype == np.float64 and np.array_equal(found, expected, equal_nan=True)


QUALITY_COLUMNS = {
    "int64": pa.array([192, 0, -(2**63), 2**63 - 1]),
    "int8": pa.array([-128, 127, 0], pa.int8()),
    "int16 slice": pa.array([1, 2, 3, 4], pa.int16()).slice(2),
    "int32 with a null": pa.array([192, None], pa.int32()),
    "uint64 beyond int64": pa.array([1, 2**63], pa.uint64()),
    "uint8": pa.array([0, 255], pa.uint8()),
    "float": pa.array([192.0, 0.5]),
}


@pytest.mark.parametrize("array", QUALITY_COLUMNS.values(), ids=QUALITY_COLUMNS.keys())
def test_parquet_qualities_read_as_the_rules_read_them(array):
    found = _outcome(fields.parquet_qualities, array, "in.parquet", "Quality", 10)
    expected = _outcome(fields.parse_qualities, fields.arrow_to_series(array), "in.parquet", "Quality",
                        10)
    if isinstance(expected, str):
        assert found == expected
    else:
        assert found.dtype == np.int64 and np.array_equal(found, expected)


def _dictionary_pages(path):
    metadata = pq.ParquetFile(path).metadata
    return {metadata.row_group(0).column(i).path_in_schema: metadata.row_group(0).column(i).has_dictionary_page
            for i in range(metadata.num_columns)}


@pytest.mark.parametrize("use_dictionary, expected", [
    (True, {"Timestamp": False, "Value": True, "Quality": True}),
    (False, {"Timestamp": False, "Value": False, "Quality": False}),
    (["Timestamp"], {"Timestamp": False, "Value": False, "Quality": False}),
], ids=["dictionaries everywhere", "none", "on distinct timestamps only"])
def test_the_output_is_dictionary_encoded_where_the_inputs_dictionary_paid(tmp_path, use_dictionary, expected):
    # Distinct timestamps fill their dictionary; values and qualities repeat.
    pq.write_table(plant_table(20_000), tmp_path / "in.parquet", row_group_size=5_000, use_dictionary=use_dictionary)
    written, _ = compress(tmp_path, "in.parquet", "--dead-band", "0.5")
    assert _dictionary_pages(tmp_path / "out-1.parquet") == expected
    assert written.equals(compress(tmp_path, "in.parquet", "--dead-band", "0.5", "--chunk-size", "777")[0])


def test_a_failed_take_fails_the_run_and_writes_nothing_after_it(tmp_path, monkeypatch, capsys):
    from dead_band_tools.cli import writing

    pq.write_table(plant_table(6_000), tmp_path / "in.parquet", row_group_size=500)
    calls = []
    take = writing._take

    def failing_tenth(batch, kept, schema=None):
        calls.append(len(kept))
        if len(calls) == 10:
            raise pa.ArrowInvalid("the take failed")
        return take(batch, kept, schema)

    written = []
    monkeypatch.setattr(writing, "_take", failing_tenth)
    monkeypatch.setattr(pq.ParquetWriter, "write_table", lambda self, table, *a, **k: written.append(table))
    output = tmp_path / "out.parquet"
    assert main(["compress", str(tmp_path / "in.parquet"), "-o", str(output), "--quiet", "--dead-band", "0.5",
                 "--chunk-size", "100"]) == 1
    assert capsys.readouterr().err.splitlines() == [f"dead-band: error: {output}: cannot write: the take failed"]
    # Row groups of the rows taken before the failure only (100 rows a group).
    assert 0 < sum(table.num_rows for table in written) <= sum(calls[:9])
    assert not output.exists() and [path.name for path in tmp_path.iterdir()] == ["in.parquet"]

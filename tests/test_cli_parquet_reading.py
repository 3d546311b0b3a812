"""Parquet row groups read ahead on worker threads, and row groups written on
a thread of their own, give what reading and writing them one after
another gives: the same rows in the same order, the same summary, and a
file that fails part way fails as it did, naming itself."""
import json

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dead_band_tools.cli import main
from dead_band_tools.cli import reading as cli_reading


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
    monkeypatch.setattr(cli_reading.Source, "AHEAD_GROUP_BYTES", -1)
    serial = compress(tmp_path, "in.parquet", *arguments)
    assert ahead[0].equals(serial[0]) and ahead[1] == serial[1]
    assert 0 < ahead[1]["rows_out"] < 3_001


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

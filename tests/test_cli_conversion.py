"""compress -o in the other format: a CSV's kept rows as Parquet, a Parquet file's as CSV."""
import gzip

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from support.cli import run_cli

pytestmark = pytest.mark.python_layer

ROWS = 400


def _frame():
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "Timestamp": pd.date_range("2026-03-01", periods=ROWS, freq="1500ms", tz="UTC"),
        "Value": np.round(np.cumsum(rng.normal(0, 0.4, ROWS)), 3),
        "Quality": rng.choice([0, 192], ROWS, p=[0.05, 0.95]).astype(np.int64),
        "Site": rng.choice(["north", "south"], ROWS),
        "Count": rng.integers(0, 50, ROWS).astype(np.int64),
    })


def _iso_text(stamps):
    return stamps.dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _epoch_ms(stamps):
    return (stamps - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(1, "ms")


def _write_csv(path, frame, stamps=_iso_text):
    frame.assign(Timestamp=stamps(frame["Timestamp"])).to_csv(path, index=False)


def _read_stamps(column):
    return pd.to_datetime(column, utc=True, unit="ms" if column.dtype.kind == "i" else None)


@pytest.mark.parametrize("method", [["--dead-band", "0.5"], ["--method", "swinging-door", "--deviation", "0.5"]],
                         ids=["dead-band", "swinging-door"])
@pytest.mark.parametrize("stamps", [_iso_text, _epoch_ms], ids=["iso", "epoch-ms"])
@pytest.mark.parametrize("chunk_size", [1, 37, 100000])
def test_csv_written_as_parquet_holds_the_kept_rows_of_a_csv_run(tmp_path, chunk_size, stamps, method):
    _write_csv(tmp_path / "in.csv", _frame(), stamps)
    common = [*method, "--chunk-size", str(chunk_size)]
    same = run_cli(tmp_path, "compress", "in.csv", "-o", "same.csv", *common)
    converted = run_cli(tmp_path, "compress", "in.csv", "-o", "kept.parquet", *common)
    assert same.returncode == converted.returncode == 0, converted.stderr
    assert "kept.parquet (converted from CSV)" in converted.stdout
    expected = pd.read_csv(tmp_path / "same.csv")
    assert 10 < len(expected) < ROWS
    expected["Timestamp"] = _read_stamps(expected["Timestamp"])
    table = pq.read_table(tmp_path / "kept.parquet")
    stamp_type = table.schema.field("Timestamp").type
    assert pa.types.is_timestamp(stamp_type) and stamp_type.tz == "UTC"
    assert table.schema.field("Value").type == pa.float64()
    assert table.schema.field("Quality").type == pa.int64()
    assert table.schema.field("Site").type == pa.string()
    got = table.to_pandas()
    got["Timestamp"] = got["Timestamp"].astype(expected["Timestamp"].dtype)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("output, read", [
    ("kept.csv", pd.read_csv),
    ("kept.csv.gz", lambda path: pd.read_csv(path, compression="gzip")),
])
def test_parquet_written_as_csv_holds_the_kept_rows_of_a_parquet_run(tmp_path, output, read):
    frame = _frame()
    frame["Site"] = frame["Site"].astype("category")
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), tmp_path / "in.parquet", row_group_size=64)
    same = run_cli(tmp_path, "compress", "in.parquet", "-o", "same.parquet", "--dead-band", "0.5")
    converted = run_cli(tmp_path, "compress", "in.parquet", "-o", output, "--dead-band", "0.5")
    assert same.returncode == converted.returncode == 0, converted.stderr
    assert f"{output} (converted from Parquet)" in converted.stdout
    expected = pd.read_parquet(tmp_path / "same.parquet")
    expected["Site"] = expected["Site"].astype(str)
    assert 10 < len(expected) < ROWS
    got = read(tmp_path / output)
    got["Timestamp"] = pd.to_datetime(got["Timestamp"], utc=True).astype(expected["Timestamp"].dtype)
    pd.testing.assert_frame_equal(got, expected)
    # The CSV it writes is an input the command reads again, to the same rows.
    again = run_cli(tmp_path, "compress", output, "-o", "again.parquet", "--dead-band", "0.5")
    assert again.returncode == 0, again.stderr
    assert len(pq.read_table(tmp_path / "again.parquet")) == len(expected)


def test_csv_to_csv_gz_keeps_the_records_byte_for_byte(tmp_path):
    _write_csv(tmp_path / "in.csv", _frame())
    assert run_cli(tmp_path, "compress", "in.csv", "-o", "same.csv", "--dead-band", "0.5").returncode == 0
    result = run_cli(tmp_path, "compress", "in.csv", "-o", "same.csv.gz", "--dead-band", "0.5")
    assert result.returncode == 0, result.stderr
    assert gzip.decompress((tmp_path / "same.csv.gz").read_bytes()) == (tmp_path / "same.csv").read_bytes()


def test_a_later_field_of_another_type_is_refused_naming_the_column(tmp_path):
    lines = ["Timestamp,Value,Quality,Count"]
    lines += [f"2026-03-01T00:00:{second:02d}Z,{second},192,{second}" for second in range(30)]
    lines.append("2026-03-01T00:00:30Z,100,192,1.5")
    (tmp_path / "in.csv").write_text("\n".join(lines) + "\n")
    result = run_cli(tmp_path, "compress", "in.csv", "-o", "kept.parquet", "--dead-band", "0.5",
                     "--chunk-size", "10")
    assert result.returncode == 1
    assert "kept.parquet: cannot convert to Parquet" in result.stderr
    assert "column 'Count' is int64 by its first kept rows, and a later kept row holds '1.5'" in result.stderr
    assert not (tmp_path / "kept.parquet").exists()

"""compress --wide: a wide export, one column a tag, each tag compressed as its own series."""
import csv
import gzip
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dead_band_tools import compress_tags
from support.cli import run_cli

TAGS = [f"TIC-{100 + number}" for number in range(20)]
# Tags with a quality column of their own, of text qualities.
QUALITY_TAGS = ["TIC-105", "TIC-110"]
ROWS = 240
# The quality of the readings of tags without a quality column, for compress_tags.
CONSTANT = "constant"


@pytest.fixture(scope="module")
def export():
    """A historian's wide export: 20 tags, TIC-103 and TIC-110 with gaps (an
    empty cell, and for TIC-110 an empty quality beside it), two tags with
    text qualities, and a text column carried along."""
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"Timestamp": 1_777_593_600_000 + np.cumsum(rng.choice([1000, 1000, 3000], ROWS))})
    for position, tag in enumerate(TAGS):
        frame[tag] = np.round(np.cumsum(rng.normal(0, 0.3 * (1 + position % 4), ROWS)), 2)
    for tag in QUALITY_TAGS:
        frame[f"{tag} Quality"] = rng.choice(np.array(["Good", "Bad", "Uncertain"], dtype=object), ROWS,
                                             p=[0.85, 0.1, 0.05])
    frame.loc[rng.choice(ROWS, 50, replace=False), "TIC-103"] = np.nan
    gaps = rng.choice(ROWS, 30, replace=False)
    frame.loc[gaps, "TIC-110"] = np.nan
    frame.loc[gaps, "TIC-110 Quality"] = None
    frame["Site"] = rng.choice(np.array(["north", "south, east"], dtype=object), ROWS)
    return frame


def melted(frame):
    """The export as a long table by pandas' melt: a reading per non-empty cell, row by row and in column
    order within a row, with the row it came from."""
    with_row = frame.assign(_row=np.arange(len(frame)))
    long = with_row.melt(id_vars=["_row", "Timestamp"], value_vars=TAGS, var_name="Tag", value_name="Value")
    long["_column"] = long["Tag"].map(TAGS.index)
    long["Quality"] = CONSTANT
    for tag in QUALITY_TAGS:
        mine = long["Tag"] == tag
        long.loc[mine, "Quality"] = frame[f"{tag} Quality"].to_numpy()[long.loc[mine, "_row"]]
    long = long.dropna(subset=["Value"]).sort_values(["_row", "_column"], kind="stable")
    return long.reset_index(drop=True)


# id, command-line options, the limits file, compress_tags's options
RUNS = [
    ("dead-band-percent-with-limits", ["--dead-band", "2%", "--max-time", "20"], "tag,dead_band\nTIC-101,3.0\n"
     "TIC-103,0\n", dict(dead_band="2%", max_time=20, limits={"TIC-101": {"dead_band": 3.0},
                                                               "TIC-103": {"dead_band": 0.0}})),
    ("swinging-door-with-limits", ["--method", "swinging-door", "--deviation", "0.4"],
     "tag,deviation\nTIC-104,1.5\n", dict(method="swinging-door", deviation=0.4,
                                           limits={"TIC-104": {"deviation": 1.5}})),
    ("both", ["--method", "dead-band+swinging-door", "--dead-band", "0.2", "--deviation", "0.5", "--max-time", "inf"],
     None, dict(method="dead-band+swinging-door", dead_band=0.2, deviation=0.5, max_time=float("inf"))),
]


def kept_readings(frame, options):
    long = melted(frame)
    kept = compress_tags(long, "Tag", timestamp="Timestamp", value="Value", quality="Quality", **options)
    assert 0 < len(kept) < len(long)
    return long.loc[kept.index]


def run_wide(tmp_path, source, output, options, limits, *extra, keep="Site"):
    arguments = ["compress", source, "-o", output, "--wide", *(["--keep-column", keep] if keep else []), *options,
                 *extra]
    if limits is not None:
        (tmp_path / "limits.csv").write_text(limits)
        arguments += ["--limits", "limits.csv"]
    done = run_cli(tmp_path, *arguments)
    assert done.returncode == 0, done.stderr
    return done


def csv_lines(path):
    with open(path, newline="") as handle:
        return list(csv.reader(handle))


@pytest.mark.parametrize("chunk_size", [1, 7, 100_000])
@pytest.mark.parametrize("shape", ["long", "wide"])
@pytest.mark.parametrize("options, limits, reference", [case[1:] for case in RUNS], ids=[case[0] for case in RUNS])
def test_a_wide_csv_keeps_what_compress_tags_keeps_of_it_melted(tmp_path, export, chunk_size, shape, options,
                                                                limits, reference):
    source = tmp_path / "export.csv"
    export.to_csv(source, index=False)
    text = pd.read_csv(source, dtype=str, keep_default_na=False)
    extra = ["--chunk-size", chunk_size] + (["--wide-output"] if shape == "wide" else [])
    done = run_wide(tmp_path, source, tmp_path / "out.csv", options, limits, *extra)
    kept = kept_readings(export, reference)

    got = csv_lines(tmp_path / "out.csv")
    if shape == "long":
        # Each kept reading with its fields as the export wrote them; no Quality for the tags without one.
        expected = [["Tag", "Timestamp", "Value", "Quality"]] + [
            [tag, text.at[row, "Timestamp"], text.at[row, tag],
             text.at[row, f"{tag} Quality"] if tag in QUALITY_TAGS else ""]
            for row, tag in zip(kept["_row"], kept["Tag"])]
    else:
        cells = set(zip(kept["_row"], kept["Tag"]))
        expected = [list(text.columns)]
        for row in sorted(set(kept["_row"])):
            line = text.iloc[row].copy()
            for tag in TAGS:
                if (row, tag) not in cells:
                    line[tag] = ""
                    if tag in QUALITY_TAGS:
                        line[f"{tag} Quality"] = ""
            expected.append(line.tolist())
    assert got == expected
    summary = {name: value.strip() for name, value in (line.split(":", 1) for line in done.stdout.splitlines())}
    assert (summary["rows in"], summary["rows out"], summary["tags"]) == (f"{len(melted(export)):,}",
                                                                          f"{len(kept):,}", "20")


@pytest.mark.parametrize("shape", ["long", "wide"])
def test_a_wide_parquet_file_keeps_its_types(tmp_path, export, shape):
    frame = export.assign(Timestamp=pd.to_datetime(export["Timestamp"], unit="ms"),
                          **{"TIC-107": (export["TIC-107"] * 100).round().astype("int64")})
    source = tmp_path / "export.parquet"
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), source, row_group_size=50)
    options, limits, reference = RUNS[0][1:]
    run_wide(tmp_path, source, tmp_path / "out.parquet", options, limits, "--chunk-size", 33,
             *(["--wide-output"] if shape == "wide" else []))
    kept = kept_readings(frame, reference)
    got = pq.read_table(tmp_path / "out.parquet")
    if shape == "long":
        assert got.column_names == ["Tag", "Timestamp", "Value", "Quality"]
        assert got.column("Tag").to_pylist() == kept["Tag"].tolist()
        assert got.column("Timestamp").to_pylist() == frame["Timestamp"].iloc[kept["_row"]].tolist()
        # An integer tag's readings meet the others' in the type that holds both.
        assert got.schema.field("Value").type == pa.float64()
        np.testing.assert_array_equal(got.column("Value").to_numpy(), kept["Value"].to_numpy(dtype=float))
        expected_quality = [None if quality == CONSTANT else quality for quality in kept["Quality"]]
        assert got.column("Quality").to_pylist() == expected_quality
        return
    source_schema = pq.read_schema(source)
    assert got.schema.names == source_schema.names
    assert got.schema.types == source_schema.types
    rows = sorted(set(kept["_row"]))
    cells = set(zip(kept["_row"], kept["Tag"]))
    table = pa.Table.from_pandas(frame, preserve_index=False).take(pa.array(rows))
    for name in source_schema.names:
        tag = name.removesuffix(" Quality")
        expected = table.column(name).to_pylist()
        if tag in TAGS:
            expected = [cell if (row, tag) in cells else None for row, cell in zip(rows, expected)]
        assert got.column(name).to_pylist() == expected, name


def test_a_tag_without_readings_in_a_chunk_and_a_kept_column_ride_along(tmp_path):
    """The rows where only a gap-free tag keeps its reading still carry the kept column; a tag whose
    column is empty in whole chunks goes on from where it was."""
    source = tmp_path / "export.csv"
    source.write_text("Timestamp,A,B,Note\n"
                      "1000,1.0,,x\n2000,1.0,,y\n3000,5.0,,z\n4000,5.0,2.0,w\n5000,5.0,2.0,v\n6000,5.0,9.0,u\n")
    run_wide(tmp_path, source, tmp_path / "out.csv", ["--dead-band", "1", "--no-quality"], None,
             "--chunk-size", 2, "--wide-output", keep="Note")
    assert (tmp_path / "out.csv").read_text() == ("Timestamp,A,B,Note\n1000,1.0,,x\n3000,5.0,,z\n4000,,2.0,w\n"
                                                  "6000,,9.0,u\n")


@pytest.mark.parametrize("name, output, separator, decimal", [
    ("export.csv", "out.csv", ",", "."),
    ("export.csv", "out.csv", ";", ","),
    ("export.csv.gz", "out.csv.gz", ",", "."),
    ("export.csv.gz", "out.csv", ";", ","),
])
def test_separators_decimal_commas_and_codecs_are_the_exports_own(tmp_path, name, output, separator, decimal):
    lines = ["Timestamp,A,B", "1000,1.5,2.0", "2000,1.5,2.0", "3000,1.5,7.25", "4000,9.0,7.25"]
    text = "\n".join(line.replace(",", separator).replace(".", decimal) for line in lines) + "\n"
    source = tmp_path / name
    with (gzip.open if name.endswith(".gz") else open)(source, "wt") as handle:
        handle.write(text)
    run_wide(tmp_path, source, tmp_path / output, ["--dead-band", "1", "--no-quality", "--sep", separator,
                                                   "--decimal", decimal], None, keep=None)
    with (gzip.open if output.endswith(".gz") else open)(tmp_path / output, "rt") as handle:
        got = handle.read()
    kept = ["Tag,Timestamp,Value", "A,1000,1.5", "B,1000,2.0", "B,3000,7.25", "A,4000,9.0"]
    assert got == "\n".join(line.replace(",", separator).replace(".", decimal) for line in kept) + "\n"


REFUSED = [
    # id, the export, options, what the error says
    ("value-column", "Timestamp,A\n1,2\n", ["--value-column", "A"], "--value-column does not go with it"),
    ("by", "Timestamp,A\n1,2\n", ["--by", "A"], "--by does not go with it"),
    ("quality-column", "Timestamp,A\n1,2\n", ["--quality-column", "Q"], "--quality-column does not go with it"),
    ("missing-kept-column", "Timestamp,A\n1,2\n", ["--keep-column", "Site"], "missing column 'Site'"),
    ("text-tag-column", "Timestamp,A,Site\n1,2,north\n", [], "column 'Site' at row 1.*name 'Site' with "
     "--keep-column"),
    ("missing-quality-beside-a-reading", "Timestamp,A,A Quality\n1,2,Good\n2,3,\n", [],
     "missing quality .* column 'A Quality' at row 2"),
    ("no-tag-column", "Timestamp,Site\n1,north\n", ["--keep-column", "Site"], "no tag column"),
    ("limits-of-a-kept-column", "Timestamp,A,Site\n1,2,x\n", ["--keep-column", "Site", "--limits", "limits.csv"],
     "limits of 'Site', which are not tag columns"),
    ("other-format", "Timestamp,A\n1,2\n", ["-o", "out.parquet"], "--wide writes the input's format"),
    ("two-columns-one-name", "Timestamp,A,A\n1,2,3\n", [], "'A' is the name of more than one column"),
]


@pytest.mark.parametrize("content, options, message", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_what_a_wide_run_cannot_read_exactly_is_refused(tmp_path, content, options, message):
    (tmp_path / "export.csv").write_text(content)
    (tmp_path / "limits.csv").write_text("tag,dead_band\nSite,1\n")
    output = [] if "-o" in options else ["-o", "out.csv"]
    done = run_cli(tmp_path, "compress", "export.csv", "--wide", *output, *options)
    # An option that does not go with --wide is the command line's fault (2), the rest the input's (1).
    assert done.returncode == (2 if "does not go" in message or "format" in message else 1)
    assert re.search(message, done.stderr), done.stderr
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize("option", [["--keep-column", "Site"], ["--wide-output"], ["--quality-suffix", "_q"]])
def test_the_wide_options_need_wide(tmp_path, option):
    (tmp_path / "export.csv").write_text("Timestamp,Value,Quality\n1,2,192\n")
    done = run_cli(tmp_path, "compress", "export.csv", *option)
    assert done.returncode == 2
    assert f"{option[0]} is for a wide export: give --wide" in done.stderr


def test_a_quality_suffix_of_its_own_matches_the_quality_columns(tmp_path):
    source = tmp_path / "export.csv"
    source.write_text("Timestamp,A,A_q\n1000,1.0,0\n2000,1.0,192\n3000,1.0,192\n")
    run_wide(tmp_path, source, tmp_path / "out.csv", ["--dead-band", "1"], None, "--quality-suffix", "_q",
             keep=None)
    # The quality change keeps the second reading; without the suffix A_q would be a tag of its own.
    assert (tmp_path / "out.csv").read_text() == "Tag,Timestamp,Value,Quality\nA,1000,1.0,0\nA,2000,1.0,192\n"


@pytest.mark.parametrize("options", [[], ["--per-tag", "--sort", "ratio"], ["--write-limits", "limits.csv"]])
def test_tune_of_a_wide_export_is_tune_by_tag_of_it_melted(tmp_path, export, options):
    (tmp_path / "wide").mkdir()
    (tmp_path / "long").mkdir()
    export.to_csv(tmp_path / "wide" / "export.csv", index=False)
    long = melted(export)
    long[["Tag", "Timestamp", "Value", "Quality"]].to_csv(tmp_path / "long" / "export.csv", index=False)
    wide = run_cli(tmp_path / "wide", "tune", "export.csv", "--wide", "--keep-column", "Site", "--chunk-size", 50,
                   *options)
    by_tag = run_cli(tmp_path / "long", "tune", "export.csv", "--by", "Tag", *options)
    assert wide.returncode == 0, wide.stderr
    assert by_tag.returncode == 0, by_tag.stderr
    assert wide.stdout == by_tag.stdout
    assert "20 tags" in wide.stdout.splitlines()[0]
    if "--write-limits" in options:
        written = (tmp_path / "wide" / "limits.csv").read_text()
        assert written == (tmp_path / "long" / "limits.csv").read_text()
        # compress --wide takes the suggestions by column name.
        run_wide(tmp_path / "wide", tmp_path / "wide" / "export.csv", tmp_path / "wide" / "out.csv", [], written)

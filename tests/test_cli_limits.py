"""Per-tag limits files: the reader and the writer, and `compress --by TAG --limits FILE` end to end.

The command's runs are compared with what `compress_tags` retains when given
the same limits as a mapping.
"""
import csv
import io
import json
import math
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import dead_band_tools
from dead_band_tools.cli.arguments import DeadBand, Deviation
from dead_band_tools.cli.common import CliError
from dead_band_tools.cli.limits_file import LimitRow, read_limits, tag_text, write_limits
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

# ---------------------------------------------------------------------------
# the reader


def _band(text):
    return DeadBand(float(text.rstrip("%")), text.endswith("%"))


def _deviation(text):
    return Deviation(float(text.rstrip("%")), text.endswith("%"))


READ_CASES = [
    # id, file name, content, rows read
    ("csv-all-columns", "limits.csv",
     "tag,dead_band,min_time,max_time\nTIC-101,0.5,2,60\nFI-7,1.5%,0,inf\n",
     [LimitRow("TIC-101", _band("0.5"), 2, 60), LimitRow("FI-7", _band("1.5%"), 0, math.inf)]),
    ("csv-some-columns-in-another-order", "limits.csv",
     "max_time,tag\n900,TIC-101\n",
     [LimitRow("TIC-101", max_time=900)]),
    ("csv-empty-fields-take-the-command-line", "limits.csv",
     "tag,dead_band,min_time,max_time\nTIC-101,,,\nFI-7, ,0.25,\n",
     [LimitRow("TIC-101"), LimitRow("FI-7", min_time=0.25)]),
    ("csv-durations", "limits.csv",
     "tag,min_time,max_time\nTIC-101,1.5s,15min\nFI-7,00:00:10,1h\n",
     [LimitRow("TIC-101", min_time="1.5s", max_time="15min"), LimitRow("FI-7", min_time="00:00:10", max_time="1h")]),
    ("csv-bom-crlf-blank-lines", "limits.csv",
     "\ufefftag,dead_band\r\n\r\nTIC-101,2\r\n\r\n",
     [LimitRow("TIC-101", _band("2"))]),
    # Tags are text exactly as written: spaces, quotes, a line break, a comma.
    ("csv-quoted-tags", "limits.csv",
     'tag,dead_band\n" TIC 101 ",1\n"line\nbreak, ""quoted""",2\n',
     [LimitRow(" TIC 101 ", _band("1")), LimitRow('line\nbreak, "quoted"', _band("2"))]),
    ("toml-numbers-and-texts", "limits.toml",
     '["TIC-101"]\ndead_band = 0.5\nmin_time = 2\nmax_time = "15min"\n\n[FI-7]\ndead_band = "1.5%"\n'
     "max_time = inf\n",
     [LimitRow("TIC-101", _band("0.5"), 2, "15min"), LimitRow("FI-7", _band("1.5%"), max_time=math.inf)]),
    ("toml-an-empty-table", "limits.toml", '["a.b"]\n', [LimitRow("a.b")]),
    # The swinging door's own columns, beside the others.
    ("csv-deviation-and-variant", "limits.csv",
     "tag,deviation,variant,max_time\nTIC-101,0.5,classic,60\nFI-7,2%,,\nPI-9,, strict ,\n",
     [LimitRow("TIC-101", max_time=60, deviation=_deviation("0.5"), variant="classic"),
      LimitRow("FI-7", deviation=_deviation("2%")), LimitRow("PI-9", variant="strict")]),
    ("toml-deviation-and-variant", "limits.toml",
     '[T]\ndeviation = 3\nvariant = "classic"\ndead_band = 1\n[U]\ndeviation = "0.25%"\n',
     [LimitRow("T", _band("1"), deviation=_deviation("3"), variant="classic"),
      LimitRow("U", deviation=_deviation("0.25%"))]),
    ("toml-integer-band-and-text-number", "limits.toml",
     '[T]\ndead_band = 3\nmin_time = "4"\n', [LimitRow("T", _band("3"), 4)]),
    # A configured span, or its range, beside the limits.
    ("csv-configured-spans", "limits.csv", "tag,dead_band,span,low,high\nTIC-101,1%,200,,\nFI-7,,,-5, 45.5\n",
     [LimitRow("TIC-101", _band("1%"), span=200), LimitRow("FI-7", low=-5, high=45.5)]),
    ("toml-configured-spans", "limits.toml", '[T]\ndeviation = "1%"\nspan = 200.5\n[U]\nlow = -5\nhigh = "45"\n',
     [LimitRow("T", deviation=_deviation("1%"), span=200.5), LimitRow("U", low=-5, high=45)]),
]


@pytest.mark.parametrize("name, content, rows", [case[1:] for case in READ_CASES],
                         ids=[case[0] for case in READ_CASES])
def test_a_limits_file_is_read_as_written(tmp_path, name, content, rows):
    path = tmp_path / name
    path.write_bytes(content.encode())
    found = read_limits(path)
    assert list(found.values()) == rows
    assert list(found) == [row.tag for row in rows]


REFUSED = [
    # id, file name, content, the message after the file's name
    ("csv-unknown-column", "l.csv", "tag,dead_band,deadband\nT,1,2\n", r"line 1: unknown column 'deadband'"),
    ("csv-no-tag-column", "l.csv", "dead_band,max_time\n1,2\n", r"line 1: no 'tag' column"),
    ("csv-column-twice", "l.csv", "tag,dead_band,dead_band\nT,1,2\n", r"line 1: column 'dead_band' given twice"),
    ("csv-empty", "l.csv", "", r"empty: give a header"),
    ("csv-tag-twice", "l.csv", "tag,dead_band\nA,1\nB,2\nA,3\n",
     r"line 4: tag 'A' is listed twice \(first at line 2\)"),
    # The line a record starts on, past a record of two lines.
    ("csv-bad-number", "l.csv", 'tag,dead_band\n"two\nlines",1\nT,1.2.3\n', r"line 4: dead_band '1.2.3' is not a"),
    ("csv-negative-band", "l.csv", "tag,dead_band\nT,-0.5\n", r"line 2: dead_band '-0.5': a dead band must be"),
    ("csv-negative-percentage", "l.csv", "tag,dead_band\nT,-1%\n", r"line 2: dead_band '-1%'"),
    ("csv-nan-band", "l.csv", "tag,dead_band\nT,nan\n", r"line 2: dead_band 'nan'.*finite"),
    ("csv-negative-time", "l.csv", "tag,min_time\nT,-2\n", r"line 2: min_time must not be negative"),
    ("csv-bad-duration", "l.csv", "tag,max_time\nT,soon\n", r"line 2: max_time = 'soon' is neither a number"),
    ("csv-infinite-min-time", "l.csv", "tag,min_time\nT,inf\n", r"line 2: min_time = 'inf': only max_time"),
    ("csv-empty-tag", "l.csv", "tag,dead_band\n,1\n", r"line 2: the tag is empty"),
    ("csv-too-many-fields", "l.csv", "tag,dead_band\nT,1,2\n", r"line 2: 3 fields where the header has 2"),
    ("csv-unclosed-quote", "l.csv", 'tag,dead_band\nT,1\n"U,2\n', r"line 3: unexpected end of data"),
    ("csv-not-utf8", "l.csv", b"tag,dead_band\nT,1\n\xff,2\n", r"line 3: not UTF-8 text"),
    ("toml-unknown-key", "l.toml", '[T]\ndead_band = 1\ndeadband = 2\n', r"table \[\"T\"\]: unknown key 'deadband'"),
    ("toml-nested-table", "l.toml", '[T.limits]\ndead_band = 1\n', r"table \[\"T\"\]: unknown key 'limits'"),
    ("toml-not-a-table", "l.toml", 'dead_band = 0.5\n', r"\"dead_band\" is float, not a table of limits"),
    ("toml-tag-twice", "l.toml", '[T]\ndead_band = 1\n["T"]\ndead_band = 2\n', r"line 3"),
    ("toml-negative-band", "l.toml", '[T]\ndead_band = -1\n', r"table \[\"T\"\]: dead_band = -1: a dead band must"),
    ("toml-nan-band", "l.toml", '[T]\ndead_band = nan\n', r"table \[\"T\"\]: dead_band = nan"),
    ("toml-boolean-band", "l.toml", '[T]\ndead_band = true\n', r"dead_band must be a number .* not bool"),
    ("toml-date-time", "l.toml", '[T]\nmax_time = 1979-05-27\n', r"max_time must be a number of seconds .* not date"),
    ("toml-negative-time", "l.toml", '[T]\nmax_time = -3\n', r"table \[\"T\"\]: max_time must not be negative"),
    ("toml-infinite-min-time", "l.toml", '[T]\nmin_time = inf\n', r"min_time = inf: only max_time"),
    ("toml-empty-tag", "l.toml", '[""]\ndead_band = 1\n', r"table \[\"\"\]: the tag is empty"),
    ("toml-syntax", "l.toml", '[T]\ndead_band = \n', r"line 2"),
    ("csv-zero-deviation", "l.csv", "tag,deviation\nT,0\n", r"line 2: deviation '0': a deviation must be a finite "
     r"number more than 0"),
    ("csv-bad-deviation", "l.csv", "tag,deviation\nT,1\nU,wide\n", r"line 3: deviation 'wide' is not a deviation"),
    ("csv-unknown-variant", "l.csv", "tag,variant\nT,strict\nU,exact\n", r"line 3: variant 'exact': the variant is "
     r"one of strict, classic"),
    ("toml-negative-deviation", "l.toml", '[T]\ndeviation = -1\n', r"table \[\"T\"\]: deviation = -1: a "
     r"deviation must be"),
    ("toml-boolean-deviation", "l.toml", '[T]\ndeviation = false\n', r"deviation must be a number .* not bool"),
    ("toml-variant-not-text", "l.toml", '[T]\nvariant = 1\n', r"table \[\"T\"\]: variant int: the variant is one"),
    ("csv-zero-span", "l.csv", "tag,span\nT,10\nU,0\n", r"line 3: span of tag 'U' must be more than 0"),
    ("csv-span-not-a-number", "l.csv", "tag,span\nT,wide\n", r"line 2: span 'wide' is not a number"),
    ("csv-infinite-span", "l.csv", "tag,span\nT,inf\n", r"line 2: span = inf: must be a finite number"),
    ("csv-inexact-span", "l.csv", "tag,span\nT,9007199254740993\n", r"line 2: span '9007199254740993' has no "
     r"exact float value"),
    ("csv-span-and-range", "l.csv", "tag,span,low,high\nT,10,0,10\n", r"line 2: give span of tag 'T' or low and "
     r"high, not both"),
    ("csv-low-alone", "l.csv", "tag,low,high\nT,0,\n", r"line 2: low of tag 'T' and high of tag 'T' come together"),
    ("csv-reversed-range", "l.csv", "tag,low,high\nT,5,1\n", r"line 2: low of tag 'T' must be less than high"),
    ("toml-boolean-span", "l.toml", '[T]\nspan = true\n', r"table \[\"T\"\]: span must be a number, not bool"),
    ("toml-nan-low", "l.toml", '[T]\nlow = nan\nhigh = 1\n', r"table \[\"T\"\]: low = nan: must be a finite"),
]


@pytest.mark.parametrize("name, content, message", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_what_cannot_be_read_exactly_is_refused_naming_the_place(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(CliError, match=message) as raised:
        read_limits(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.code == 1


# ---------------------------------------------------------------------------
# the writer

# Tags with every character that CSV or TOML treat specially.
AWKWARD_TAGS = ["TIC-101", "a.b", 'say "hi"', "back\\slash", "line\nbreak", "car\rriage", "comma,semi;colon",
                " spaced ", "tab\there", "[bracket]", "# hash", "=", "\x00nul\x1f\x7f", "ünï©ødé 温度", "'single'"]


@pytest.mark.parametrize("name, kind", [("limits.csv", None), ("limits.toml", None), (".limits.toml.part", "toml"),
                                        (".limits.csv.part", "csv")])
def test_the_writer_gives_a_file_that_reads_back_the_same(tmp_path, name, kind):
    rows = [LimitRow(tag, _band(["0.25", "1.5%", "1e-06", "0"][index % 4]),
                     [None, 3, 0.125, "15min"][index % 4], [math.inf, None, "00:15:00", 7200][index % 4])
            for index, tag in enumerate(AWKWARD_TAGS)]
    rows.append(LimitRow("only-a-band", DeadBand(0.1 + 0.2, False)))
    path = tmp_path / name
    write_limits(path, rows, kind)
    written = path.read_text(encoding="utf-8")
    assert written.startswith("[" if (kind or path.suffix[1:]) == "toml" else "tag,dead_band,min_time,max_time\n")
    # The path's suffix alone does not choose the format when `kind` is given.
    read_as = path if kind is None else path.rename(tmp_path / f"back.{kind}")
    assert list(read_limits(read_as).values()) == rows


def test_the_writer_turns_numpy_numbers_into_plain_ones(tmp_path):
    path = tmp_path / "limits.toml"
    write_limits(path, [LimitRow("T", DeadBand(np.float64(0.5), True), np.int64(5), np.float64(1.5))])
    assert path.read_text() == '["T"]\ndead_band = "0.5%"\nmin_time = 5\nmax_time = 1.5\n'


def test_the_csv_writer_leaves_the_fields_a_row_does_not_set_empty(tmp_path):
    path = tmp_path / "limits.csv"
    write_limits(path, [LimitRow("A", DeadBand(2.0, False)), LimitRow("B", max_time="1h")])
    assert path.read_text() == "tag,dead_band,min_time,max_time\nA,2.0,,\nB,,,1h\n"


@pytest.mark.parametrize("name", ["limits.csv", "limits.toml"])
def test_configured_spans_are_written_where_a_row_sets_them(tmp_path, name):
    rows = [LimitRow("A", DeadBand(2.0, True), span=150), LimitRow("B", low=-2.5, high=7), LimitRow("C")]
    path = tmp_path / name
    write_limits(path, rows)
    assert list(read_limits(path).values()) == rows
    if name.endswith(".csv"):
        assert path.read_text().splitlines()[:3] == ["tag,dead_band,min_time,max_time,span,low,high",
                                                     "A,2.0%,,,150,,", "B,,,,,-2.5,7"]


@pytest.mark.parametrize("name", ["limits.csv", "limits.toml"])
def test_the_swinging_doors_limits_are_written_where_a_row_sets_them(tmp_path, name):
    rows = [LimitRow("A", DeadBand(2.0, False), deviation=Deviation(0.5, True)), LimitRow("B", variant="classic"),
            LimitRow("C", max_time="1h")]
    path = tmp_path / name
    write_limits(path, rows)
    assert list(read_limits(path).values()) == rows
    if name.endswith(".csv"):
        assert path.read_text().splitlines()[:2] == ["tag,dead_band,min_time,max_time,deviation,variant",
                                                     "A,2.0,,,0.5%,"]


@pytest.mark.parametrize("rows, error, message", [
    ([LimitRow(101, DeadBand(1.0, False))], TypeError, r"tag 101: a tag of a limits file must be text, not int"),
    ([LimitRow("A"), LimitRow("A")], ValueError, r"tag 'A' is given twice"),
    ([LimitRow("")], ValueError, r"must not be empty"),
    ([LimitRow("A", DeadBand(-1.0, False))], ValueError, r"tag 'A': dead_band '-1.0'"),
    ([LimitRow("A", DeadBand(math.nan, True))], ValueError, r"tag 'A': dead_band 'nan%'"),
    ([LimitRow("A", min_time=math.inf)], ValueError, r"tag 'A': min_time = inf: only max_time"),
    ([LimitRow("A", max_time="soon")], ValueError, r"tag 'A': max_time = 'soon'"),
    ([LimitRow("A", max_time=True)], ValueError, r"tag 'A': max_time must be a number of seconds"),
    ([LimitRow("A", span=5, low=0, high=5)], ValueError, r"tag 'A': give span of tag 'A' or low and high"),
])
def test_the_writer_refuses_what_could_not_be_read_back(tmp_path, rows, error, message):
    path = tmp_path / "limits.csv"
    with pytest.raises(error, match=message):
        write_limits(path, rows)
    assert not path.exists()


@pytest.mark.parametrize("tag, text", [("TIC-101", "TIC-101"), (101, "101"), (np.int64(-7), "-7"),
                                       (b"FI-7", "FI-7"), (2**70, "1180591620717411303424")])
def test_input_tags_match_by_their_text(tag, text):
    assert tag_text(tag) == text


# ---------------------------------------------------------------------------
# compress --by TAG --limits FILE



def plant_frame(tags=("TIC-101", "PI-202", "FI-303"), rows=900, seed=3):
    """Tags interleaved at random, each in its own units: a temperature near
    50, a pressure in the thousands, a flow near 1; epoch-millisecond times
    with repeats and gaps, a few missing values and quality changes."""
    rng = np.random.default_rng(seed)
    tag = rng.choice(np.array(tags, dtype=object), size=rows)
    scale = np.select([tag == tags[0], tag == tags[1]], [1.0, 1000.0], 0.02)
    values = np.round((50.0 + np.cumsum(rng.normal(0.0, 0.3, rows))) * scale, 3)
    values[rng.choice(rows, size=5, replace=False)] = np.nan
    stamps = 1_709_251_200_000 + np.cumsum(rng.choice(np.array([0, 500, 1000, 4000, 90_000]), size=rows))
    quality = np.where(rng.random(rows) < 0.03, 0, 192)
    return pd.DataFrame({"Tag": tag, "Timestamp": stamps, "Value": values, "Quality": quality})


def kept_rows(frame, limits, **defaults):
    """What compress_tags keeps of `frame` with these limits."""
    return dead_band_tools.compress_tags(frame, "Tag", limits=limits, **defaults).index.to_numpy()


def share(percent, span):
    """A percentage of a span in value units, as the package works it out."""
    return percent / 100.0 * span


def summary_of(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


LIMITS_RUNS = [
    # id, limits file name, its content, command-line options, limits for compress_tags, its keyword limits
    ("csv-bands-in-each-tags-units", "limits.csv", "tag,dead_band\nTIC-101,0.2\nPI-202,50\n",
     ["--dead-band", "0.01", "--max-time", "600"],
     {"TIC-101": {"dead_band": 0.2}, "PI-202": {"dead_band": 50}}, dict(dead_band=0.01, max_time=600)),
    # A percentage in the file only: the spans are measured all the same.
    ("toml-percentage-and-durations", "limits.toml",
     '["TIC-101"]\ndead_band = "2%"\nmax_time = "5min"\n\n["PI-202"]\ndead_band = 40\nmin_time = "00:00:05"\n',
     ["--dead-band", "0.3"],
     {"TIC-101": {"dead_band": "2%", "max_time": "5min"}, "PI-202": {"dead_band": 40, "min_time": "00:00:05"}},
     dict(dead_band=0.3)),
    ("csv-percentage-on-the-command-line", "limits.csv", "tag,dead_band,max_time\nPI-202,30,inf\n",
     ["--dead-band", "1.5%", "--max-time", "120"],
     {"PI-202": {"dead_band": 30, "max_time": math.inf}}, dict(dead_band="1.5%", max_time=120)),
    ("csv-empty-fields-and-times", "limits.csv",
     "tag,dead_band,min_time,max_time\nTIC-101,,10s,\nPI-202,25,,1h\nFI-303,5%,0.5,30\n",
     ["--dead-band", "0.4", "--min-time", "2", "--max-time", "300"],
     {"TIC-101": {"min_time": "10s"}, "PI-202": {"dead_band": 25, "max_time": "1h"},
      "FI-303": {"dead_band": "5%", "min_time": 0.5, "max_time": 30}},
     dict(dead_band=0.4, min_time=2, max_time=300)),
    # Percentages of configured spans: the file's own and the command line's.
    ("csv-percentages-of-configured-spans", "limits.csv",
     "tag,dead_band,span,low,high\nTIC-101,2%,40,,\nPI-202,,,0,80\n", ["--dead-band", "0.5%", "--max-time", "600"],
     {"TIC-101": {"dead_band": share(2, 40)}, "PI-202": {"dead_band": share(0.5, 80)}},
     dict(dead_band="0.5%", max_time=600)),
    ("toml-a-configured-span-alone", "limits.toml", '["FI-303"]\nspan = 2\n', ["--dead-band", "1%"],
     {"FI-303": {"dead_band": share(1, 2)}}, dict(dead_band="1%")),
]


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("name, content, options, limits, defaults", [case[1:] for case in LIMITS_RUNS],
                         ids=[case[0] for case in LIMITS_RUNS])
def test_compress_keeps_what_compress_tags_keeps_with_the_files_limits(tmp_path, kind, name, content, options,
                                                                       limits, defaults):
    frame = plant_frame()
    source = tmp_path / f"plant.{kind}"
    if kind == "csv":
        frame.to_csv(source, index=False)
    else:
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), source, row_group_size=100)
    (tmp_path / name).write_text(content)
    output = tmp_path / f"kept.{kind}"

    # 37-row chunks: a tag is first met well into the file.
    done = run_cli(tmp_path, "compress", source, "-o", output, "--by", "Tag", "--limits", name, "--chunk-size", 37,
                   "--summary-json", "run.json", *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""

    expected = kept_rows(frame, limits, **defaults)
    # The file's limits change what is kept: the command line's alone keep other rows.
    assert not np.array_equal(expected, kept_rows(frame, None, **defaults))
    if kind == "csv":
        lines = source.read_text().splitlines()
        assert output.read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    else:
        assert pq.read_table(output).equals(pq.read_table(source).take(pa.array(expected)))
    assert summary_of(done.stdout)["limits file"] == f"{name}: {len(limits)} of the 3 tags"
    run = json.loads((tmp_path / "run.json").read_text())
    assert (run["limits_file"], run["tags_with_file_limits"], run["tags"]) == (name, len(limits), 3)


def door_kept_rows(frame, limits, **defaults):
    """What compress_frame keeps of each tag's rows alone, with the tag's limits over `defaults`, in file order;
    where no tag sets a variant, also what compress_tags keeps with the same limits."""
    kept = [dead_band_tools.compress_frame(rows, **{**defaults, **limits.get(tag, {})}).index.to_numpy()
            for tag, rows in frame.groupby("Tag")]
    expected = np.sort(np.concatenate(kept))
    if not any("variant" in own for own in limits.values()):
        assert np.array_equal(expected, dead_band_tools.compress_tags(frame, "Tag", limits=limits, **defaults).index)
    return expected


DOOR_RUNS = [
    # id, limits file name, its content, command-line options, limits by tag, keyword settings
    ("csv-deviations-in-each-tags-units", "limits.csv", "tag,deviation\nTIC-101,0.4\nPI-202,300\n",
     ["--method", "swinging-door", "--deviation", "0.01"],
     {"TIC-101": {"deviation": 0.4}, "PI-202": {"deviation": 300}}, dict(method="swinging-door", deviation=0.01)),
    ("toml-percentages-variants-and-times", "limits.toml",
     '["TIC-101"]\ndeviation = "3%"\nvariant = "classic"\n["FI-303"]\nvariant = "strict"\nmax_time = "2min"\n',
     ["--method", "swinging-door", "--deviation", "1%", "--variant", "classic", "--max-time", "600"],
     {"TIC-101": {"deviation": "3%", "variant": "classic"}, "FI-303": {"variant": "strict", "max_time": "2min"}},
     dict(method="swinging-door", deviation="1%", variant="classic", max_time=600)),
    # A percentage in the file only: the spans are measured all the same.
    ("csv-percentage-in-the-file-only", "limits.csv", "tag,deviation\nPI-202,2%\n",
     ["--method", "swinging-door", "--deviation", "0.05"],
     {"PI-202": {"deviation": "2%"}}, dict(method="swinging-door", deviation=0.05)),
    ("csv-two-stages", "limits.csv", "tag,dead_band,deviation,min_time\nPI-202,20,100,\nFI-303,,0.05,5\n",
     ["--method", "dead-band+swinging-door", "--dead-band", "0.1", "--deviation", "0.2"],
     {"PI-202": {"dead_band": 20, "deviation": 100}, "FI-303": {"deviation": 0.05, "min_time": 5}},
     dict(method="dead-band+swinging-door", dead_band=0.1, deviation=0.2)),
    # One tag's reach door among strict ones: its trail goes with the other tags' doors.
    ("toml-one-tag-reach", "limits.toml", '["TIC-101"]\nvariant = "reach"\ndeviation = 0.3\n',
     ["--method", "swinging-door", "--deviation", "0.05"],
     {"TIC-101": {"variant": "reach", "deviation": 0.3}}, dict(method="swinging-door", deviation=0.05)),
    ("csv-two-stages-reach-with-min-time", "limits.csv",
     "tag,variant,deviation,min_time\nFI-303,reach,0.05,5\nPI-202,classic,100,\n",
     ["--method", "dead-band+swinging-door", "--dead-band", "0.1", "--deviation", "0.2", "--min-time", "2"],
     {"FI-303": {"variant": "reach", "deviation": 0.05, "min_time": 5},
      "PI-202": {"variant": "classic", "deviation": 100}},
     dict(method="dead-band+swinging-door", dead_band=0.1, deviation=0.2, min_time=2)),
    ("toml-deviations-of-configured-spans", "limits.toml",
     '["TIC-101"]\ndeviation = "3%"\nlow = 0\nhigh = 100\n["PI-202"]\nspan = 4000\n',
     ["--method", "swinging-door", "--deviation", "1%"],
     {"TIC-101": {"deviation": share(3, 100)}, "PI-202": {"deviation": share(1, 4000)}},
     dict(method="swinging-door", deviation="1%")),
    ("csv-two-stages-of-a-configured-span", "limits.csv", "tag,dead_band,deviation,span\nPI-202,0.5%,1%,5000\n",
     ["--method", "dead-band+swinging-door", "--dead-band", "0.1", "--deviation", "0.2"],
     {"PI-202": {"dead_band": share(0.5, 5000), "deviation": share(1, 5000)}},
     dict(method="dead-band+swinging-door", dead_band=0.1, deviation=0.2)),
]


@pytest.mark.parametrize("name, content, options, limits, defaults", [case[1:] for case in DOOR_RUNS],
                         ids=[case[0] for case in DOOR_RUNS])
def test_the_swinging_door_takes_each_tags_deviation_and_variant_from_the_file(tmp_path, name, content, options,
                                                                                limits, defaults):
    frame = plant_frame()
    frame.to_csv(tmp_path / "plant.csv", index=False)
    (tmp_path / name).write_text(content)

    done = run_cli(tmp_path, "compress", "plant.csv", "-o", "kept.csv", "--by", "Tag", "--limits", name,
                   "--chunk-size", 37, *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""

    expected = door_kept_rows(frame, limits, **defaults)
    assert not np.array_equal(expected, door_kept_rows(frame, {}, **defaults))
    lines = (tmp_path / "plant.csv").read_text().splitlines()
    assert (tmp_path / "kept.csv").read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    assert summary_of(done.stdout)["limits file"] == f"{name}: {len(limits)} of the 3 tags"


def test_integer_tags_match_the_files_tags_by_their_decimal_text(tmp_path):
    frame = plant_frame(tags=(101, 202, 7))
    frame["Tag"] = frame["Tag"].astype(np.int64)
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), tmp_path / "plant.parquet")
    (tmp_path / "limits.toml").write_text('[101]\ndead_band = 0.2\n["202"]\ndead_band = 50\n[" 7"]\ndead_band = 1\n')

    done = run_cli(tmp_path, "compress", "plant.parquet", "-o", "kept.parquet", "--by", "Tag", "--limits",
                   "limits.toml", "--dead-band", "0.01")
    assert done.returncode == 0, done.stderr

    expected = kept_rows(frame, {101: {"dead_band": 0.2}, 202: {"dead_band": 50}}, dead_band=0.01)
    kept = pq.read_table(tmp_path / "kept.parquet")
    assert kept.equals(pq.read_table(tmp_path / "plant.parquet").take(pa.array(expected)))
    # " 7" is not the text of 7.
    assert done.stderr.splitlines() == ["dead-band: warning: 1 tag of limits.toml not in the input: ' 7'"]


def test_tags_of_the_file_absent_from_the_input_are_named_in_one_warning(tmp_path):
    frame = plant_frame()
    frame.to_csv(tmp_path / "plant.csv", index=False)
    absent = [f"XI-{number:03d}" for number in range(13)]
    lines = ["tag,dead_band", "TIC-101,0.2", *(f"{tag},1" for tag in absent), "PI-202,50"]
    (tmp_path / "limits.csv").write_text("\n".join(lines) + "\n")

    done = run_cli(tmp_path, "compress", "plant.csv", "-o", "kept.csv", "--by", "Tag", "--limits", "limits.csv",
                   "--quiet")
    assert done.returncode == 0, done.stderr
    shown = ", ".join(f"'{tag}'" for tag in absent[:10])
    assert done.stderr.splitlines() == [f"dead-band: warning: 13 tags of limits.csv not in the input: {shown} "
                                        "and 3 more"]
    assert done.stdout == ""
    expected = kept_rows(frame, {"TIC-101": {"dead_band": 0.2}, "PI-202": {"dead_band": 50}}, dead_band=1e-6)
    assert len(pd.read_csv(tmp_path / "kept.csv")) == len(expected)


@pytest.mark.parametrize("arguments, limits, message, status", [
    (["--limits", "limits.csv"], "tag,dead_band\nTIC-101,1\n", r"--limits gives limits by tag: name the tag column "
     r"with --by", 2),
    (["--by", "Tag", "--limits", "limits.csv"], "tag,dead_band\nTIC-101,1\nPI-202,wide\n",
     r"limits\.csv: line 3: dead_band 'wide' is not a dead band", 1),
    (["--by", "Tag", "--limits", "limits.toml"], '["TIC-101"]\nband = 1\n',
     r"limits\.toml: table \[\"TIC-101\"\]: unknown key 'band'", 1),
    (["--by", "Tag", "--limits", "missing.csv"], None, r"missing\.csv: No such file", 1),
    (["--by", "Tag", "--limits", "limits.csv"], "tag,dead_band,deviation\nTIC-101,1,\nPI-202,,5\n",
     r"limits\.csv: tag 'PI-202' sets deviation, which --method dead-band does not use", 2),
    (["--method", "swinging-door", "--deviation", "1", "--by", "Tag", "--limits", "limits.toml"],
     '["TIC-101"]\nvariant = "classic"\ndead_band = 1\n',
     r"limits\.toml: tag 'TIC-101' sets dead_band, which --method swinging-door does not use", 2),
    (["--method", "swinging-door", "--deviation", "1", "--by", "Tag", "--limits", "limits.csv"],
     "tag,deviation\nTIC-101,1\nPI-202,-1\n", r"limits\.csv: line 3: deviation '-1': a deviation must be", 1),
])
def test_a_bad_limits_file_or_option_stops_the_run_before_any_output(tmp_path, arguments, limits, message, status):
    plant_frame().to_csv(tmp_path / "plant.csv", index=False)
    if limits is not None:
        (tmp_path / arguments[-1]).write_text(limits)
    before = sorted(path.name for path in tmp_path.iterdir())

    done = run_cli(tmp_path, "compress", "plant.csv", "-o", "kept.csv", *arguments)

    assert done.returncode == status
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("dead-band: error: "), done.stderr
    assert re.search(message, lines[0]), lines[0]
    assert sorted(path.name for path in tmp_path.iterdir()) == before


@pytest.mark.parametrize("name", ["suggested.csv", "suggested.toml"])
def test_the_limits_that_tune_writes_are_the_limits_that_compress_reads(tmp_path, name):
    frame = plant_frame()
    frame.to_csv(tmp_path / "plant.csv", index=False)
    tuned = run_cli(tmp_path, "tune", "plant.csv", "--by", "Tag", "--target-ratio", "3", "--max-time", "900",
                    "--write-limits", name)
    assert tuned.returncode == 0, tuned.stderr
    suggested = read_limits(tmp_path / name)
    assert sorted(suggested) == ["FI-303", "PI-202", "TIC-101"]
    # Each tag's band is in its own units.
    assert suggested["PI-202"].dead_band.amount > 100 * suggested["TIC-101"].dead_band.amount

    done = run_cli(tmp_path, "compress", "plant.csv", "-o", "kept.csv", "--by", "Tag", "--limits", name)
    assert done.returncode == 0, done.stderr
    limits = {tag: {"dead_band": row.dead_band.amount, "min_time": row.min_time, "max_time": row.max_time}
              for tag, row in suggested.items()}
    assert all(row.max_time == 900 for row in suggested.values())
    lines = (tmp_path / "plant.csv").read_text().splitlines()
    kept = (tmp_path / "kept.csv").read_text().splitlines()
    assert kept == [lines[0], *(lines[1 + row] for row in kept_rows(frame, limits))]
    # Every tag at its target or beyond.
    assert len(kept) - 1 <= len(frame) / 3


@pytest.mark.parametrize("name", ["suggested.csv", "suggested.toml"])
@pytest.mark.parametrize("span, columns", [
    (["--span", "3000"], {"span": 3000}),
    (["--low", "-1000", "--high", "2000.5"], {"low": -1000, "high": 2000.5}),
], ids=["span", "low-high"])
def test_limits_that_tune_writes_of_a_configured_span_keep_it_for_compress(tmp_path, name, span, columns):
    frame = plant_frame()
    frame.to_csv(tmp_path / "plant.csv", index=False)
    sweep = ["--by", "Tag", "--dead-band", "0.05%,0.2%,1%,5%,20%,50%", "--target-ratio", "3", "--max-time", "900",
             *span]
    tuned = run_cli(tmp_path, "tune", "plant.csv", *sweep, "--write-limits", name)
    assert tuned.returncode == 0, tuned.stderr
    suggested = read_limits(tmp_path / name)
    assert sorted(suggested) == ["FI-303", "PI-202", "TIC-101"]
    # The percentage swept, beside the span it is of.
    for row in suggested.values():
        assert row.dead_band.percent
        assert {key: getattr(row, key) for key in ("span", "low", "high") if getattr(row, key) is not None} == columns

    done = run_cli(tmp_path, "compress", "plant.csv", "-o", "kept.csv", "--by", "Tag", "--limits", name)
    assert done.returncode == 0, done.stderr
    limits = {tag: {"dead_band": f"{row.dead_band.amount!r}%", "max_time": row.max_time, **columns}
              for tag, row in suggested.items()}
    expected = kept_rows(frame, limits)
    lines = (tmp_path / "plant.csv").read_text().splitlines()
    assert (tmp_path / "kept.csv").read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    # Each tag keeps what tune measured for its suggested band, which the spans of the data would not give.
    shown = {row["tag"]: int(row["rows_kept"]) for row in csv.DictReader(io.StringIO(run_cli(
        tmp_path, "tune", "plant.csv", *sweep, "--csv").stdout)) if row["suggested"] == "yes"}
    kept_tags = frame["Tag"].to_numpy()[expected]
    assert {tag: int((kept_tags == tag).sum()) for tag in shown} == shown
    without = {tag: {name: value for name, value in own.items() if name not in columns} for tag, own in limits.items()}
    assert not np.array_equal(expected, kept_rows(frame, without))


@pytest.mark.parametrize("band, deviation, rows, needed", [
    # Every percentage of the file has a configured span: no first pass.
    (DeadBand(0.2, False), None, {"T": LimitRow("T", _band("1%"), span=50), "U": LimitRow("U", low=0, high=3)}, False),
    (DeadBand(0.2, False), Deviation(1.0, False), {"T": LimitRow("T", deviation=_deviation("2%"), low=1, high=9)},
     False),
    # A percentage of a tag's data, or a default percentage for the tags the file leaves out.
    (DeadBand(0.2, False), None, {"T": LimitRow("T", _band("1%"), span=50), "U": LimitRow("U", _band("1%"))}, True),
    (DeadBand(1.0, True), None, {"T": LimitRow("T", span=50)}, True),
    (DeadBand(0.2, False), Deviation(1.0, True), {"T": LimitRow("T", span=50)}, True),
])
def test_only_percentages_of_the_datas_span_need_a_first_pass(band, deviation, rows, needed):
    from dead_band_tools.cli.compress import needs_spans

    assert needs_spans(band, deviation, rows) is needed


# ---------------------------------------------------------------------------
# a limits file beside data with a decimal comma

DECIMAL_COMMA_READ = [
    # id, content (;-separated), the limits read
    ("bands-spans-and-seconds", "tag;dead_band;deviation;span;min_time;max_time\nT;0,25;1,5%;12,5;0,5;15min\n",
     {"T": LimitRow("T", dead_band=DeadBand(0.25, False), deviation=Deviation(1.5, True), span=12.5, min_time=0.5,
                    max_time="15min")}),
    ("range-and-integers", "tag;dead_band;low;high\nT;2%;-0,5;4\nU;3;;\n",
     {"T": LimitRow("T", dead_band=DeadBand(2.0, True), low=-0.5, high=4),
      "U": LimitRow("U", dead_band=DeadBand(3.0, False))}),
]


@pytest.mark.parametrize("content, rows", [case[1:] for case in DECIMAL_COMMA_READ],
                         ids=[case[0] for case in DECIMAL_COMMA_READ])
def test_a_decimal_comma_limits_file_reads_the_numbers_it_writes(tmp_path, content, rows):
    path = tmp_path / "limits.csv"
    path.write_text(content)
    assert read_limits(path, ",", ";") == rows


def test_the_writer_beside_decimal_comma_data_writes_what_the_reader_takes(tmp_path):
    rows = [LimitRow(tag, _band(["0.25", "1.5%", "1.5e-06", "0"][index % 4]),
                     [None, 3, 0.125, "15min"][index % 4], [math.inf, None, "00:15:00", 7200.5][index % 4],
                     span=[None, 12.5, None, 40][index % 4])
            for index, tag in enumerate(AWKWARD_TAGS)]
    path = tmp_path / "limits.csv"
    write_limits(path, rows, "csv", ",", ";")
    written = path.read_text(encoding="utf-8")
    assert written.startswith("tag;dead_band;min_time;max_time;span\n")
    assert ";0,25;" in written and "." not in written.replace("a.b", "")
    assert list(read_limits(path, ",", ";").values()) == rows


DECIMAL_COMMA_REFUSED = [
    ("point-in-a-band", "tag;dead_band\nT;0,5\nU;0.5\n", r"line 3: dead_band '0.5' holds a point"),
    ("thousands-point", "tag;span\nT;1.000,5\n", r"line 2: span '1.000,5' holds a point"),
    ("two-commas", "tag;deviation\nT;1,000,5\n", r"line 2: deviation '1,000,5' holds more than one comma"),
    ("point-in-seconds", "tag;max_time\nT;0.5\n", r"line 2: max_time '0.5' holds a point"),
    ("comma-in-a-word", "tag;low;high\nT;a,b;1\n", r"line 2: low 'a,b' is not a number with a decimal comma"),
]


@pytest.mark.parametrize("content, message", [case[1:] for case in DECIMAL_COMMA_REFUSED],
                         ids=[case[0] for case in DECIMAL_COMMA_REFUSED])
def test_a_decimal_comma_limits_number_that_cannot_be_read_exactly_is_refused(tmp_path, content, message):
    path = tmp_path / "limits.csv"
    path.write_text(content)
    with pytest.raises(CliError, match=message):
        read_limits(path, ",", ";")


def test_decimal_comma_data_takes_a_limits_file_written_the_same_way(tmp_path):
    frame = plant_frame()
    source = tmp_path / "plant.csv"
    frame.to_csv(source, index=False, sep=";", decimal=",")
    (tmp_path / "limits.csv").write_text("tag;dead_band;max_time\nTIC-101;0,2;\nPI-202;2,5%;120,5\n")
    output = tmp_path / "kept.csv"
    done = run_cli(tmp_path, "compress", source, "-o", output, "--by", "Tag", "--limits", "limits.csv",
                   "--sep", ";", "--decimal", ",", "--dead-band", "0.01", "--chunk-size", 37)
    assert done.returncode == 0, done.stderr
    limits = {"TIC-101": {"dead_band": 0.2}, "PI-202": {"dead_band": "2.5%", "max_time": 120.5}}
    expected = kept_rows(frame, limits, dead_band=0.01)
    assert not np.array_equal(expected, kept_rows(frame, None, dead_band=0.01))
    lines = source.read_text().splitlines()
    assert output.read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    # plot draws what compress keeps with the same file.
    drawn = run_cli(tmp_path, "plot", source, "-o", "kept.html", "--by", "Tag", "--tag", "PI-202", "--limits",
                    "limits.csv", "--sep", ";", "--decimal", ",", "--dead-band", "0.01")
    assert drawn.returncode == 0, drawn.stderr
    own = int((frame["Tag"].to_numpy()[expected] == "PI-202").sum())
    assert f"PI-202: {own:,} rows of {int((frame['Tag'] == 'PI-202').sum()):,} kept" in drawn.stdout
    # tune writes its suggestions in the same way, and compress reads them back.
    tuned = run_cli(tmp_path, "tune", source, "--by", "Tag", "--write-limits", "tuned.csv", "--sep", ";",
                    "--decimal", ",", "-q")
    assert tuned.returncode == 0, tuned.stderr
    assert (tmp_path / "tuned.csv").read_text().startswith("tag;dead_band;min_time;max_time\n")
    again = run_cli(tmp_path, "compress", source, "-o", tmp_path / "tuned-kept.csv", "--by", "Tag", "--limits",
                    "tuned.csv", "--sep", ";", "--decimal", ",", "-q")
    assert again.returncode == 0, again.stderr


# --span, or --low and --high: the configured span of every series


SPAN_RUNS = [
    # id, with --by, command-line options, limits file content (CSV) or None, the package's keyword arguments
    ("one-series-span", False, ["--dead-band", "1%", "--span", "40"], None, dict(dead_band="1%", span=40)),
    ("one-series-door-of-a-range", False, ["--method", "swinging-door", "--deviation", "0.5%", "--low", "-50",
                                           "--high", "150"], None,
     dict(method="swinging-door", deviation="0.5%", low=-50, high=150)),
    ("tags-span", True, ["--dead-band", "0.1%", "--span", "2000"], None, dict(dead_band="0.1%", span=2000)),
    ("tags-two-stages-of-a-range", True, ["--method", "dead-band+swinging-door", "--dead-band", "0.05%",
                                          "--deviation", "0.2%", "--low", "0", "--high", "5000.5"], None,
     dict(method="dead-band+swinging-door", dead_band="0.05%", deviation="0.2%", low=0, high=5000.5)),
    ("tags-reach-span", True, ["--method", "swinging-door", "--deviation", "1%", "--variant", "reach", "--span",
                               "100"], None, dict(method="swinging-door", deviation="1%", variant="reach", span=100)),
    # The file's own span for its tag; the command line's for a percentage of the file without one.
    ("tags-limits-file-and-span", True, ["--dead-band", "0.2", "--span", "3000", "--limits", "limits.csv"],
     "tag,dead_band,span\nTIC-101,2%,40\nPI-202,0.1%,\n",
     dict(dead_band=0.2, span=3000, limits={"TIC-101": {"dead_band": "2%", "span": 40},
                                            "PI-202": {"dead_band": "0.1%"}})),
]


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("by_tag, options, limits, settings", [case[1:] for case in SPAN_RUNS],
                         ids=[case[0] for case in SPAN_RUNS])
def test_percentages_of_a_configured_span_keep_what_the_package_keeps_in_one_pass(tmp_path, monkeypatch, kind,
                                                                                  by_tag, options, limits, settings):
    frame = plant_frame()
    if not by_tag:
        frame = frame[frame["Tag"] == "TIC-101"].reset_index(drop=True)
    source = tmp_path / f"plant.{kind}"
    if kind == "csv":
        frame.to_csv(source, index=False)
    else:
        frame.to_parquet(source, index=False)
    if limits is not None:
        (tmp_path / "limits.csv").write_text(limits)

    def no_first_pass(*args):
        raise AssertionError("the spans were measured")

    monkeypatch.setattr("dead_band_tools.cli.compress.measure_spans", no_first_pass)
    output = tmp_path / f"kept.{kind}"
    done = run_cli(tmp_path, "compress", source, "-o", output, "--chunk-size", 37, "--summary-json", "run.json",
                   *(["--by", "Tag"] if by_tag else []), *options)
    assert done.returncode == 0, done.stderr

    def kept(**given):
        if by_tag:
            return dead_band_tools.compress_tags(frame, "Tag", **given).index.to_numpy()
        return dead_band_tools.compress_frame(frame, **given).index.to_numpy()

    expected = kept(**settings)
    # The configured span decides: the data's spans keep other rows.
    assert not np.array_equal(expected, kept(**{name: value for name, value in settings.items()
                                                if name not in ("span", "low", "high")}))
    if kind == "csv":
        lines = source.read_text().splitlines()
        assert output.read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]
    else:
        assert pq.read_table(output).equals(pq.read_table(source).take(pa.array(expected)))
    shown = summary_of(done.stdout)
    width = float(settings.get("span", settings.get("high", 0) - settings.get("low", 0)))
    for line, option in (("dead band", "--dead-band"), ("deviation", "--deviation")):
        if option in options and options[options.index(option) + 1].endswith("%"):
            percent = float(options[options.index(option) + 1][:-1])
            assert shown[line].startswith(f"{percent:g}% of the configured span {width:g}")
            assert shown[line].endswith(f" = {share(percent, width):g}")
    assert json.loads((tmp_path / "run.json").read_text())["span"] == width


SPAN_REFUSALS = [
    # command, options, what the error says
    ("compress", ["--dead-band", "1%", "--span", "10", "--low", "0", "--high", "10"],
     "give --span or --low and --high, not both"),
    ("compress", ["--dead-band", "1%", "--low", "0"], "--low needs --high"),
    ("compress", ["--dead-band", "1%", "--high", "0"], "--high needs --low"),
    ("compress", ["--dead-band", "1%", "--low", "5", "--high", "5"], "--low must be less than --high"),
    ("compress", ["--dead-band", "1%", "--low=-1e308", "--high", "1e308"], "--high - --low overflows"),
    ("compress", ["--dead-band", "1%", "--span", "0"], "argument --span: '0': a span must be more than 0"),
    ("compress", ["--dead-band", "1%", "--span=-2"], "argument --span: '-2': a span must be more than 0"),
    ("compress", ["--dead-band", "1%", "--span", "inf"], "argument --span: 'inf': must be a finite number"),
    ("compress", ["--dead-band", "1%", "--span", "nan"], "argument --span: 'nan': must be a finite number"),
    ("compress", ["--dead-band", "1%", "--span", "wide"], "argument --span: 'wide' is not a number"),
    ("compress", ["--dead-band", "1%", "--span", "9007199254740993"], "has no exact float value"),
    ("compress", ["--dead-band", "1%", "--low", "0", "--high", "nan"], "argument --high: 'nan': must be a finite"),
    # A span that no percentage takes would change nothing: a band meant as a percentage, given as a number.
    ("compress", ["--dead-band", "1", "--span", "10"], "--span 10 is the span that percentages are taken of, but "
     "neither the dead band nor the deviation is one"),
    ("compress", ["--method", "dead-band+swinging-door", "--dead-band", "1", "--deviation", "2", "--low", "0",
                  "--high", "4"], "--low 0 --high 4 is the span that percentages are taken of"),
    ("compress", ["--by", "Tag", "--dead-band", "1", "--span", "10", "--limits", "limits.csv"],
     "--span 10 is the span that percentages are taken of, but no dead band or deviation that takes it is one"),
    ("tune", ["--dead-band", "1,2", "--span", "10"], "--span 10 is the span that percentages are taken of, but no "
     "dead band of the sweep is one"),
    ("tune", ["--method", "swinging-door", "--deviation", "0.5", "--span", "10"], "no deviation of the sweep is one"),
    ("tune", ["--span", "10", "--high", "3"], "give --span or --low and --high, not both"),
    ("plot", ["-o", "out.png", "--dead-band", "1", "--span", "10"], "--span 10 is the span that percentages are "
     "taken of"),
    ("plot", ["-o", "out.png", "--dead-band", "1%", "--low", "3"], "--low needs --high"),
]


@pytest.mark.parametrize("command, options, message", SPAN_REFUSALS)
def test_a_configured_span_that_cannot_be_taken_is_refused_before_any_output(tmp_path, command, options, message):
    plant_frame().to_csv(tmp_path / "plant.csv", index=False)
    # Every percentage of the file is of its own span.
    (tmp_path / "limits.csv").write_text("tag,dead_band,span\nTIC-101,1%,40\n")
    before = sorted(path.name for path in tmp_path.iterdir())
    output = [] if command != "compress" else ["-o", "kept.csv"]
    done = run_cli(tmp_path, command, "plant.csv", *output, *options)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], done.stderr
    assert done.stdout == ""
    assert sorted(path.name for path in tmp_path.iterdir()) == before

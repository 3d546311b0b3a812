"""LikelyMistakeWarning: once per call where an input runs but most likely gives a wrong result, naming what fixes
it; never on clean inputs."""
import warnings

import numpy as np
import pandas as pd
import pytest

import dead_band_tools
from dead_band_tools import LikelyMistakeWarning, compress_frame, compress_tags, select, swinging_door

pytestmark = pytest.mark.python_layer

RNG = np.random.default_rng(1970)
# A day of readings every 30 s as spreadsheet serial dates, and the same instants as epoch seconds.
SERIALS = 46_376 + np.arange(2_880) / 2_880
SECONDS = (SERIALS - 25_569) * 86_400
VALUES = np.round(np.cumsum(RNG.normal(0, 0.4, len(SERIALS))), 1)


def mistakes(call):
    """The LikelyMistakeWarnings that `call()` issues, whatever the filters say."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [warning for warning in caught if issubclass(warning.category, LikelyMistakeWarning)]


def frame(stamps, **columns):
    return pd.DataFrame({"Timestamp": stamps, "Value": VALUES[:len(stamps)], **columns})


JANUARY_1970 = {
    "serials read as ms": lambda: compress_frame(frame(SERIALS), quality=None),
    "serials read as seconds": lambda: select(SERIALS, VALUES, unit="s"),
    "epoch seconds read as ms": lambda: swinging_door(np.round(SECONDS), VALUES, deviation=1),
    "epoch ms read as us": lambda: select(np.round(SECONDS * 1000).astype(np.int64), VALUES, unit="us"),
    "serials made datetimes as seconds": lambda: compress_tags(
        frame(pd.to_datetime(SERIALS, unit="s"), Tag="TIC-101"), quality=None),
    "two tags, serials read as seconds, swinging door": lambda: compress_tags(
        frame(SERIALS, Tag=np.resize(["a", "b"], len(SERIALS))), quality=None, unit="s", method="swinging-door",
        deviation=1),
}


@pytest.mark.parametrize("case", JANUARY_1970)
def test_timestamps_all_within_january_1970_warn_once_naming_the_unit(case):
    found = mistakes(JANUARY_1970[case])
    assert len(found) == 1
    message = str(found[0].message)
    assert "every timestamp falls within January 1970" in message and "unit='excel'" in message
    # Shown at the caller's line, not inside the package.
    assert found[0].filename == __file__


CLEAN_TIMES = {
    "serials as excel": lambda: compress_frame(frame(SERIALS), quality=None, unit="excel"),
    "epoch seconds as s": lambda: select(SECONDS, VALUES, unit="s"),
    "datetimes of 2026": lambda: swinging_door(pd.to_datetime(SECONDS, unit="s"), VALUES, deviation=1),
    "January into February 1970": lambda: select(np.array([20, 40]) * 86_400_000, VALUES[:2]),
    "before 1970": lambda: select(np.array([-5_000, 1_000]), VALUES[:2]),
    "no rows": lambda: compress_frame(frame(np.zeros(0)), quality=None),
    "two tags of 2026 epoch ms": lambda: compress_tags(
        frame(np.round(SECONDS * 1000).astype(np.int64), Tag=np.resize(["a", "b"], len(SECONDS))), quality=None),
}


@pytest.mark.parametrize("case", CLEAN_TIMES)
def test_timestamps_of_their_own_unit_do_not_warn(case):
    assert mistakes(CLEAN_TIMES[case]) == []


def interleaved(tags, dtype=object):
    """A long table of `tags` tags, each reading at every timestamp, without a by."""
    rows = len(SECONDS) - len(SECONDS) % tags
    stamps = np.repeat(np.round(SECONDS[:rows // tags] * 1000).astype(np.int64), tags)
    names = pd.array(np.resize([f"T-{k}" for k in range(tags)], rows), dtype=dtype)
    return pd.DataFrame({"Tag": names, "Timestamp": stamps, "Value": VALUES[:rows], "Quality": 192})


@pytest.mark.parametrize("make", [lambda: interleaved(2), lambda: interleaved(20, "category"),
                                  lambda: interleaved(3, "string"),
                                  lambda: pytest.importorskip("polars").from_pandas(interleaved(4))],
                         ids=["2 tags", "20 categorical tags", "3 string tags", "polars"])
def test_a_tag_column_compressed_as_one_series_warns_naming_compress_tags(make):
    df = make()
    found = mistakes(lambda: compress_frame(df))
    assert len(found) == 1
    message = str(found[0].message)
    assert "column 'Tag' looks like a tag" in message and "compress_tags(df, by='Tag', ...)" in message
    assert found[0].filename == __file__


@pytest.mark.parametrize("make", [
    # The same table compressed by tag.
    lambda: (compress_tags, interleaved(3)),
    # A text column, but every timestamp its own.
    lambda: (compress_frame, frame(np.round(SECONDS * 1000), Note=np.resize(["ok", "checked"], len(SECONDS)),
                                   Quality=0)),
    # Shared timestamps, but one text only.
    lambda: (compress_frame, interleaved(2).assign(Tag="TIC-101")),
    # Text qualities are not a tag.
    lambda: (compress_frame, interleaved(2).assign(Quality=lambda d: np.resize(["Good", "Bad"], len(d))).drop(
        columns="Tag")),
    # An object column that holds no text.
    lambda: (compress_frame, interleaved(2).assign(Tag=lambda d: pd.Series(np.resize([1, 2], len(d)), dtype=object))),
], ids=["compress_tags", "unique timestamps", "one text", "text qualities", "object numbers"])
def test_tables_without_a_tag_like_column_do_not_warn(make):
    compress, df = make()
    assert mistakes(lambda: compress(df)) == []


def test_the_warning_is_the_package_s_own_and_can_be_silenced():
    assert issubclass(dead_band_tools.LikelyMistakeWarning, UserWarning)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", category=dead_band_tools.LikelyMistakeWarning)
        compress_frame(interleaved(2).assign(Timestamp=lambda d: d["Timestamp"] // 10**9))
    assert caught == []

"""`dead-band compress --by Tag` with the swinging door of a different variant by tag (a limits file): every
tag keeps the rows that compress_frame keeps of it alone, whatever the chunks, with one or two stages.

The reach variant's tags keep trails of readings after their last candidates; with no max time and small
chunks those trails cross many chunk boundaries, and the rows of the other tags after them wait to be
written in file order."""
import numpy as np
import pandas as pd
import pytest

import dead_band_tools
from support.cli import run_cli

pytestmark = pytest.mark.python_layer

TAGS = [f"T{number:02d}" for number in range(30)]
# Tags by their number modulo 4: three variants from the file, the fourth the command line's.
FILE_VARIANTS = ("strict", "classic", "reach")


def many_tags(rows=1500, seed=11):
    """Tags interleaved at random, each a random walk on a 0.1 grid of its own scale; repeated times and
    gaps, a few NaN values and quality changes."""
    rng = np.random.default_rng(seed)
    tag = rng.choice(np.array(TAGS, dtype=object), size=rows)
    number = np.array([int(text[1:]) for text in tag])
    values = np.round((np.cumsum(rng.normal(0.0, 0.4, rows)) + 20.0) * (1 + number % 3), 1)
    values[rng.choice(rows, size=6, replace=False)] = np.nan
    stamps = 1_709_251_200_000 + np.cumsum(rng.choice(np.array([0, 400, 1000, 1000, 7000]), size=rows))
    quality = np.where(rng.random(rows) < 0.02, 0, 192)
    return pd.DataFrame({"Tag": tag, "Timestamp": stamps, "Value": values, "Quality": quality})


def file_limits():
    """Limits by tag: a variant and a deviation for three tags in four."""
    return {tag: {"variant": FILE_VARIANTS[number % 4], "deviation": 0.3 + 0.4 * (number % 5)}
            for number, tag in enumerate(TAGS) if number % 4 < len(FILE_VARIANTS)}


def expected_rows(frame, limits, **defaults):
    """What compress_frame keeps of each tag's rows alone, with the tag's limits over `defaults`."""
    kept = [dead_band_tools.compress_frame(rows, **{**defaults, **limits.get(tag, {})}).index.to_numpy()
            for tag, rows in frame.groupby("Tag")]
    return np.sort(np.concatenate(kept))


@pytest.mark.parametrize("options, defaults", [
    (["--method", "swinging-door"], dict(method="swinging-door")),
    (["--method", "dead-band+swinging-door", "--dead-band", "0.3", "--min-time", "2"],
     dict(method="dead-band+swinging-door", dead_band=0.3, min_time=2)),
], ids=["door", "dead band then door"])
@pytest.mark.parametrize("chunk_size", [1, 7, 100_000])
def test_tags_of_every_variant_keep_what_each_keeps_alone(tmp_path, options, defaults, chunk_size):
    frame = many_tags()
    frame.to_csv(tmp_path / "in.csv", index=False)
    limits = file_limits()
    (tmp_path / "limits.csv").write_text("tag,variant,deviation\n" + "".join(
        f"{tag},{own['variant']},{own['deviation']}\n" for tag, own in limits.items()))

    done = run_cli(tmp_path, "compress", "in.csv", "-o", "out.csv", "--by", "Tag", "--limits", "limits.csv",
                   "--variant", "reach", "--deviation", "0.5", "--max-time", "inf", "--chunk-size", chunk_size,
                   "--quiet", *options)
    assert done.returncode == 0, done.stderr

    defaults = {**defaults, "variant": "reach", "deviation": 0.5, "max_time": float("inf")}
    expected = expected_rows(frame, limits, **defaults)
    # The file's variants matter: all tags with the command line's variant keep other rows.
    assert not np.array_equal(expected, expected_rows(frame, {}, **defaults))
    lines = (tmp_path / "in.csv").read_text().splitlines()
    assert (tmp_path / "out.csv").read_text().splitlines() == [lines[0], *(lines[1 + row] for row in expected)]

"""Long tables of many tags, for compress_frame, compress_tags and their Dask form."""
import numpy as np
import pandas as pd

LIMITS = {"dead_band": 0.4, "min_time": 1, "max_time": 30}


def long_table(tags=7, rows=3000, seed=0, tag_values=None, missing=0.0):
    """A time-ordered long table, tags interleaved at random, with an extra column.

    `tag_values` replaces the names "T0", "T1", ...; a share `missing` of
    the rows has no tag (None).
    """
    rng = np.random.default_rng(seed)
    names = tag_values if tag_values is not None else [f"T{number}" for number in range(tags)]
    picks = rng.integers(0, len(names), rows)
    tag_column = np.empty(rows, dtype=object)
    tag_column[:] = [names[p] for p in picks]
    if missing:
        tag_column[rng.random(rows) < missing] = None
    return pd.DataFrame({
        "Tag": tag_column,
        "Timestamp": pd.to_datetime("2024-03-01") + pd.to_timedelta(np.cumsum(rng.integers(0, 4000, rows)), unit="ms"),
        "Value": np.round(rng.normal(0, 1, rows).cumsum(), 1),
        "Quality": rng.choice(np.array([0, 192], dtype=np.int64), rows, p=[0.05, 0.95]),
        "Site": rng.choice(["north", "south"], rows),
    }, index=pd.RangeIndex(1000, 1000 + rows, name="reading"))

"""Wide tables: one column a tag, every tag compressed as its own series.

A wide export has a timestamp column and one value column per tag
(``Timestamp,TIC-101,FIC-102,...``).  Each tag column is one series; its
quality, where the export has one, is the column of the tag's name and the
quality suffix (``TIC-101 Quality`` beside ``TIC-101`` with the suffix
``" Quality"``).  A missing cell (NaN, None, NA) in a tag's column is no
reading of that tag at that row: a wide table has a cell for every tag at
every row, and the empty ones are where the tag was not sampled.
"""
from collections.abc import Hashable, Iterable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from dead_band_tools._frames import compress_tags

TAG = "Tag"
TIMESTAMP = "Timestamp"
VALUE = "Value"
QUALITY = "Quality"


def wide_columns(columns: Sequence[Hashable], timestamp: Hashable, keep: Iterable[Hashable],
                 quality_suffix: str | None) -> tuple[list[Hashable], dict[Hashable, Hashable]]:
    """The tag columns of a wide table, in order, and the quality column of each tag that has one."""
    kept = set(keep)
    absent = [name for name in [timestamp, *kept] if name not in columns]
    if absent:
        raise KeyError(f"no column {', '.join(map(repr, absent))} in the table (columns: "
                       f"{', '.join(map(repr, columns))})")
    names = [name for name in columns if name != timestamp and name not in kept]
    qualities: dict[Hashable, Hashable] = {}
    if quality_suffix:
        present = set(names)
        for name in names:
            quality = f"{name}{quality_suffix}"
            if quality in present:
                qualities[name] = quality
    quality_columns = set(qualities.values())
    return [name for name in names if name not in quality_columns], qualities


def _quality_matrix(df: pd.DataFrame, tags: list[Hashable], qualities: dict[Hashable, Hashable],
                    constant_quality: Any) -> np.ndarray[Any, Any] | None:
    """The qualities as a (rows, tags) array, or None when no tag has a quality column."""
    if not qualities:
        return None
    lacking = [tag for tag in tags if tag not in qualities]
    if lacking and constant_quality is None:
        raise ValueError(f"tags {', '.join(map(repr, lacking[:5]))} have no quality column beside them while "
                         "others have one: give constant_quality= for them, or name them in keep=")
    matrix = np.empty((len(df), len(tags)), dtype=object)
    for position, tag in enumerate(tags):
        matrix[:, position] = df[qualities[tag]].to_numpy(dtype=object) if tag in qualities else constant_quality
    return matrix


def _numeric_values(df: pd.DataFrame, tags: list[Hashable]) -> np.ndarray[Any, Any]:
    for tag in tags:
        column = df[tag]
        if not (pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)):
            raise TypeError(f"column {tag!r} is a tag column but holds {column.dtype} values, not numbers: name "
                            "it in keep= to carry it along")
    return df[tags].to_numpy(dtype=np.float64, na_value=np.nan)


def long_form(df: pd.DataFrame, timestamp: Hashable, tags: list[Hashable],
              qualities: np.ndarray[Any, Any] | None) -> tuple[pd.DataFrame, np.ndarray[Any, Any]]:
    """The readings of a wide table as a long one (Tag, Timestamp, Value[, Quality]), row by row and within a
    row in column order, and the wide row of each."""
    values = _numeric_values(df, tags)
    present = ~np.isnan(values).ravel()
    rows = np.repeat(np.arange(len(df), dtype=np.int64), len(tags))[present]
    codes = np.tile(np.arange(len(tags), dtype=np.int64), len(df))[present]
    long = pd.DataFrame({
        TAG: pd.Categorical.from_codes(codes, categories=pd.Index(tags, dtype=object)),
        TIMESTAMP: df[timestamp].take(rows).reset_index(drop=True),
        VALUE: values.ravel()[present],
    })
    if qualities is not None:
        long[QUALITY] = pd.Series(qualities.ravel()[present]).infer_objects()
    return long, rows


def compress_wide(df: pd.DataFrame, timestamp: Hashable = "Timestamp", *, keep: Iterable[Hashable] = (),
                  quality_suffix: str | None = " Quality", constant_quality: Any = None,
                  wide_output: bool = False, **options: Any) -> pd.DataFrame:
    """Dead-band compression of every tag column of a wide table, each as its own series.

    Every column but `timestamp` and those of `keep` is a tag; a column
    named as a tag column with `quality_suffix` after it is that tag's
    quality (None: no quality columns).  When only some tags have one,
    `constant_quality` is the quality of the others' readings.  A missing
    cell is no reading of the tag at that row (see the module's text).
    `options` as for `compress_tags` (`method`, `dead_band`, `limits` by
    column name, `min_time`, `max_time`, `unit`, `tz`, ...).

    Returns the long form: columns Tag, Timestamp, Value and, with quality
    columns, Quality, one row per kept reading, in the table's row order
    and within a row in column order.  With `wide_output=True`, the
    table's own rows where any tag keeps its reading, every column as it
    was, except that the cells (and quality cells) of the tags that do not
    keep that row are missing: a missing cell there is a reading that is
    not kept, or no reading at all.  Integer columns become nullable
    integers to hold the missing cells exactly.
    """
    if "by" in options or "value" in options or "quality" in options:
        raise TypeError("compress_wide takes no by=, value= or quality=: every column but the timestamp and "
                        "keep= is a tag, its quality the column with quality_suffix")
    tags, quality_columns = wide_columns(list(df.columns), timestamp, keep, quality_suffix)
    if not tags:
        raise ValueError("the table has no tag column: every column is the timestamp, a kept one or a quality")
    limits = options.get("limits")
    if limits is not None:
        unknown = [name for name in limits if name not in tags]
        if unknown:
            raise KeyError(f"limits name {', '.join(map(repr, unknown[:5]))}, which are not tag columns")
    long, rows = long_form(df, timestamp, tags, _quality_matrix(df, tags, quality_columns, constant_quality))
    long.index = pd.RangeIndex(len(long))
    kept = compress_tags(long, TAG, timestamp=TIMESTAMP, value=VALUE,
                         quality=QUALITY if QUALITY in long.columns else None, **options)
    if not wide_output:
        return kept.reset_index(drop=True)
    return _wide_rows(df, tags, quality_columns, rows[kept.index.to_numpy()], kept[TAG].cat.codes.to_numpy())


def _wide_rows(df: pd.DataFrame, tags: list[Hashable], qualities: dict[Hashable, Hashable],
               kept_rows: np.ndarray[Any, Any], kept_codes: np.ndarray[Any, Any]) -> pd.DataFrame:
    """The rows of `df` where any tag keeps its reading, the other tags' cells missing."""
    shown = np.unique(kept_rows)
    out: pd.DataFrame = df.iloc[shown].copy()
    keeps = np.zeros((len(shown), len(tags)), dtype=bool)
    keeps[np.searchsorted(shown, kept_rows), kept_codes] = True
    for position, tag in enumerate(tags):
        for name in (tag, qualities.get(tag)):
            if name is None:
                continue
            column = out[name]
            if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
                # The nullable integer of the same width holds a missing cell and every value exactly.
                width = column.dtype.itemsize * 8
                column = column.astype(pd.api.types.pandas_dtype(f"{'UInt' if column.dtype.kind == 'u' else 'Int'}"
                                                                 f"{width}"))
            out[name] = column.where(keeps[:, position])
    return out

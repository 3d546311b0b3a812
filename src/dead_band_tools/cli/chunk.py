"""The chunk: rows of the input with their used columns parsed, the one type every stage of a run passes on."""
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools.cli.common import FloatArray, Int64Array
from dead_band_tools.parts import TimeUnit


@dataclass
class Chunk:
    """`rows` rows of the file, every column parsed; `raw` holds them as read
    (a RecordBlock of a CSV, a RecordBatch of a Parquet file); `tags` is a
    pyarrow array; `qualities` is None when the file has no quality column."""

    raw: Any
    rows: int
    timestamps: npt.NDArray[Any]
    values: FloatArray
    qualities: Int64Array | None
    tags: Any
    # What one count of numeric timestamps is ("ms" for datetime64 ones).
    unit: TimeUnit = "ms"


def measured_times(chunk: Chunk) -> npt.NDArray[Any]:
    """The chunk's timestamps for measures of time between rows: epoch counts
    with a fraction as datetime64[ns] (to the nanosecond, truncated), others
    as they are.  The selection itself reads the counts exactly."""
    stamps = chunk.timestamps
    if stamps.dtype.kind != "f":
        return stamps
    if chunk.unit == "excel":
        # Days since 1899-12-30, the 25,569th day before the epoch.
        return np.asarray(np.trunc((stamps - 25_569) * 86_400e9).astype(np.int64).view("datetime64[ns]"))
    nanoseconds = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}[chunk.unit]
    return np.asarray(np.trunc(stamps * nanoseconds).astype(np.int64).view("datetime64[ns]"))



@dataclass
class ValueChunk:
    """`rows` rows of the file with only their values (and tags) parsed."""

    rows: int
    values: FloatArray
    tags: Any


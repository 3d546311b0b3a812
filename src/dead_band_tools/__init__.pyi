# Types of the dead_band_tools API (the package's modules carry no
# annotations of their own).
from collections.abc import Hashable, Mapping
from typing import Any, Protocol, TypeVar

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, TypeAlias

class _ToNumpy(Protocol):
    def to_numpy(self) -> Any: ...

class _Table(Protocol):
    # A pandas or polars DataFrame.
    @property
    def columns(self) -> Any: ...
    def __len__(self) -> int: ...

# A one-dimensional column: a numpy array, a pandas or polars Series, any
# object with to_numpy(), or any object exporting a one-dimensional buffer.
# Timestamps are int64 epoch milliseconds or datetime64 of any unit (also
# tz-aware), values float64, qualities int64.
_Column: TypeAlias = npt.NDArray[Any] | _ToNumpy | Buffer
# A limit: an int or a float (numpy scalars are taken by their value).
_Limit: TypeAlias = float | np.integer[Any] | np.floating[Any]
# Per-tag limits: tag -> some of {"dead_band", "min_time", "max_time"}.
_TagLimits: TypeAlias = Mapping[Hashable, Mapping[str, _Limit]]

_TableT = TypeVar("_TableT", bound=_Table)

__all__ = ["Compressor", "compress_frame", "compress_tags", "select"]

def select(
    timestamps: _Column,
    values: _Column,
    qualities: _Column,
    *,
    dead_band: _Limit = 1e-6,
    min_time: _Limit = 0,
    max_time: _Limit = 3600,
) -> npt.NDArray[np.int64]:
    """Ascending int64 positions of the rows that dead-band compression retains."""

class Compressor:
    """Dead-band compression of one series fed in chunks; picklable."""

    def __init__(self, dead_band: _Limit = 1e-6, min_time: _Limit = 0, max_time: _Limit = 3600) -> None: ...
    @property
    def dead_band(self) -> int | float: ...
    @property
    def min_time(self) -> int | float: ...
    @property
    def max_time(self) -> int | float: ...
    @property
    def last(self) -> tuple[int, float, int] | None:
        """The last retained point (timestamp_ms, value, quality), or None before any."""
    def push(self, timestamps: _Column, values: _Column, qualities: _Column) -> npt.NDArray[np.int64]:
        """Positions, within this chunk, of its retained rows."""
    def reset(self) -> None: ...
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: Mapping[str, Any]) -> None: ...

def compress_frame(
    df: _TableT,
    *,
    dead_band: _Limit = 1e-6,
    min_time: _Limit = 0,
    max_time: _Limit = 3600,
    timestamp: str = "Timestamp",
    value: str = "Value",
    quality: str = "Quality",
) -> _TableT:
    """The retained rows of `df`, as a new table of the same kind."""

def compress_tags(
    df: _TableT,
    by: str = "Tag",
    *,
    dead_band: _Limit = 1e-6,
    min_time: _Limit = 0,
    max_time: _Limit = 3600,
    limits: _TagLimits | None = None,
    workers: int | None = None,
    timestamp: str = "Timestamp",
    value: str = "Value",
    quality: str = "Quality",
) -> _TableT:
    """The retained rows of every tag's series, ordered as the input."""

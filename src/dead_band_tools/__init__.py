"""Dead-band compression as an array API, across chunks and for many series.

A companion to `dead_band`: the same rule, from the same native core, on
numpy arrays and Series instead of per-row lists; NaN values are readings
of their own here (see `select`).

- `select(timestamps, values, qualities=None, ...)`: int64 indices of the retained rows.
- `Compressor(...)`: the same over a series fed in chunks (picklable).
- `compress_frame(df, ...)`: the retained rows of a DataFrame.
- `compress_tags(df, by="Tag", ...)`: every tag of a long table, in parallel threads.
- `swinging_door(timestamps, values, qualities=None, deviation=...)` and
  `SwingingDoor(...)`: swinging-door trending, whole or in chunks; also
  `compress_frame(df, method="swinging-door", ...)` and the two stages
  ``method="dead-band+swinging-door"``.
- `reconstruct(kept, at, method="hold")`: the values the kept rows give at other times.
- `error_stats(original, kept, method="hold")`: how far that is from the original.
- `dead_band_tools.dask.compress_tags(ddf, ...)`: the same on a Dask DataFrame
  (optional extra ``dask``).
"""
from importlib.metadata import version

from dead_band_tools._frames import compress_frame, compress_tags
from dead_band_tools._reconstruct import ErrorStats, error_stats, reconstruct
from dead_band_tools._streaming import Compressor, select
from dead_band_tools._swinging_door import SwingingDoor, swinging_door

__version__ = version("dead-band-compression")

__all__ = [
    "Compressor",
    "ErrorStats",
    "SwingingDoor",
    "compress_frame",
    "compress_tags",
    "error_stats",
    "reconstruct",
    "select",
    "swinging_door",
]

"""Dead-band compression as an array API, across chunks and for many series.

A companion to `dead_band`: the same rule, from the same native core, on
numpy arrays and Series instead of per-row lists.

- `select(timestamps, values, qualities, ...)`: int64 indices of the retained rows.
- `Compressor(...)`: the same over a series fed in chunks (picklable).
- `compress_frame(df, ...)`: the retained rows of a DataFrame.
- `compress_tags(df, by="Tag", ...)`: every tag of a long table, in parallel threads.
- `swinging_door(timestamps, values, qualities=None, deviation=...)` and
  `SwingingDoor(...)`: swinging-door trending, whole or in chunks; also
  `compress_frame(df, method="swinging-door", ...)` and the two stages
  ``method="dead-band+swinging-door"``.
- `dead_band_tools.dask.compress_tags(ddf, ...)`: the same on a Dask DataFrame
  (optional extra ``dask``).
"""
from dead_band_tools._frames import compress_frame, compress_tags
from dead_band_tools._streaming import Compressor, select
from dead_band_tools._swinging_door import SwingingDoor, swinging_door

__all__ = ["Compressor", "SwingingDoor", "compress_frame", "compress_tags", "select", "swinging_door"]

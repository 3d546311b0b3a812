"""Dead-band compression as an array API, across chunks and for many series.

A companion to `dead_band`: the same rule, from the same native core, on
numpy arrays and Series instead of per-row lists.

- `select(timestamps, values, qualities, ...)`: int64 indices of the retained rows.
- `Compressor(...)`: the same over a series fed in chunks (picklable).
- `compress_frame(df, ...)`: the retained rows of a DataFrame.
- `compress_tags(df, by="Tag", ...)`: every tag of a long table, in parallel threads.
- `dead_band_tools.dask.compress_tags(ddf, ...)`: the same on a Dask DataFrame
  (optional extra ``dask``).
"""
import pkgutil

# A checkout on sys.path (`python -m pytest` from the repository root) comes
# before the installed package, and only the installed directory holds the
# built _native: look for the package's modules in both.
__path__ = pkgutil.extend_path(__path__, __name__)

from dead_band_tools._frames import compress_frame, compress_tags
from dead_band_tools._streaming import Compressor, select

__all__ = ["Compressor", "compress_frame", "compress_tags", "select"]
